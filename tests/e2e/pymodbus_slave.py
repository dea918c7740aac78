#!/usr/bin/python3
"""A pymodbus RTU slave on a serial device, station 1, holding and input
registers from a JSON file ({"holding": {"100": 4660, ...}, "input": {...}}),
for the end-to-end tests: a second, independent slave beside rtusim. An
"identity" object ({"VendorName": "...", "ProductCode": "...", ...}) is what
it answers to read device identification and report server id.
With DEVICE tcp:PORT it is a Modbus TCP server on 127.0.0.1:PORT instead
(unit 1, or any unit with "anyUnit": true; PORT 0: a free one).

usage: pymodbus_slave.py DEVICE VALUES.json [BAUD]

Prints "pymodbus slave: serving" on stderr once the device is open (with
" on port N" for TCP).
"""

import asyncio
import json
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.device import ModbusDeviceIdentification
from pymodbus.server.async_io import StartAsyncSerialServer, StartAsyncTcpServer
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer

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
    # Many Modbus TCP devices answer whatever unit identifier comes.
    any_unit = bool(cfg.get("anyUnit"))
    context = ModbusServerContext(slaves=store if any_unit else {1: store}, single=any_unit)
    identity = None
    if "identity" in cfg:
        identity = ModbusDeviceIdentification(info_name=cfg["identity"])
    if device.startswith("tcp:"):
        server = await StartAsyncTcpServer(context=context, framer=ModbusSocketFramer,
                                           address=("127.0.0.1", int(device[4:])),
                                           defer_start=True, allow_reuse_address=True,
                                           identity=identity)
        task = asyncio.ensure_future(server.serve_forever())
        await server.serving
        port = server.server.sockets[0].getsockname()[1]
        print("pymodbus slave: serving on port %d" % port, file=sys.stderr, flush=True)
        await task
        return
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
