#!/usr/bin/python3
"""A pymodbus RTU slave on a serial device, station 1, holding and input
registers from a JSON file ({"holding": {"100": 4660, ...}, "input": {...}}),
for the end-to-end tests: a second, independent slave beside rtusim. An
"identity" object ({"VendorName": "...", "ProductCode": "...", ...}) is what
it answers to read device identification and report server id.

usage: pymodbus_slave.py DEVICE VALUES.json [BAUD]

Prints "pymodbus slave: serving" on stderr once the device is open.
"""

import asyncio
import json
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.device import ModbusDeviceIdentification
from pymodbus.server.async_io import StartAsyncSerialServer
from pymodbus.transaction import ModbusRtuFramer

SIZE = 2000


def block(values):
    regs = [0] * SIZE
    for address, value in values.items():
        regs[int(address)] = int(value)
    return ModbusSequentialDataBlock(0, regs)


async def main():
    device, path = sys.argv[1], sys.argv[2]
    baud = int(sys.argv[3]) if len(sys.argv) > 3 else 19200
    with open(path) as f:
        cfg = json.load(f)
    store = ModbusSlaveContext(hr=block(cfg.get("holding", {})), ir=block(cfg.get("input", {})),
                               co=ModbusSequentialDataBlock(0, [0] * SIZE),
                               di=ModbusSequentialDataBlock(0, [0] * SIZE), zero_mode=True)
    context = ModbusServerContext(slaves={1: store}, single=False)
    identity = None
    if "identity" in cfg:
        identity = ModbusDeviceIdentification(info_name=cfg["identity"])
    server = await StartAsyncSerialServer(context=context, framer=ModbusRtuFramer, port=device,
                                          baudrate=baud, defer_start=True, identity=identity)
    await server.start()
    if server.transport is None:
        sys.exit("pymodbus slave: cannot open " + device)
    print("pymodbus slave: serving", file=sys.stderr, flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    logging.basicConfig(level=logging.CRITICAL)
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
