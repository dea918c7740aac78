#!/bin/sh
# The driver (include/, core/, encoding/, image/, planning/) is kept buildable on Qt 4.8
# as well as Qt 5.15. Qt 4 cannot be installed here, so this looks for the
# Qt 5-only names that are easy to reach for; each line below is an
# extended regular expression and a use it must catch (checked first, so a
# broken pattern fails too).
# Usage: qt4_api_check.sh <source root>
set -eu
root=$1
status=0

patterns=$(cat <<'LIST'
\bQStringLiteral\b	QString s = QStringLiteral("a");
\bQByteArrayLiteral\b	QByteArray b = QByteArrayLiteral("a");
\bqAsConst\b	for (auto& e : qAsConst(list)) {}
\b(QOverload|qOverload)\b	auto f = qOverload<int>(&A::f);
\bQt::(SplitBehavior|KeepEmptyParts|SkipEmptyParts)\b	text.split(sep, Qt::KeepEmptyParts);
\bQRandomGenerator\b	QRandomGenerator::global()->generate();
\b(to|from)StdString\b	std::string s = bytes.toStdString();
\btoHex\([^)]	bytes.toHex(' ');
\.c(r)?(begin|end)\(	std::find(list.cbegin(), list.cend(), v);
\.(constFirst|constLast|swapItemsAt|chopped|front|back)\(	int x = list.constFirst();
\b(QStringView|QScopeGuard|qScopeGuard|QDeadlineTimer|QVersionNumber|QRecursiveMutex|QAtomicInteger)\b	QRecursiveMutex m;
\b(QLoggingCategory|qCDebug|qCWarning|qInfo|qUtf8Printable|qEnvironmentVariable|qsizetype)\b	qsizetype n = 0;
\b(Q_NULLPTR|Q_DECL_OVERRIDE|Q_DECL_FINAL|Q_DECL_NOEXCEPT|Q_DECL_NOTHROW|Q_DECL_CONSTEXPR|Q_FALLTHROUGH|Q_DISABLE_COPY_MOVE|Q_NAMESPACE|Q_ENUM)\b	Q_FALLTHROUGH();
\bQT_WARNING_(PUSH|POP|DISABLE_[A-Z]+)\b	QT_WARNING_PUSH
\b(qMove|qExchange|qToUnderlying)\b	auto v = qExchange(a, b);
\.(loadRelaxed|storeRelaxed|loadAcquire|storeRelease|fetchAndAddRelaxed)\(	n.loadRelaxed();
\bQString::asprintf\b	QString::asprintf("%d", 1);
LIST
)
tab=$(printf '\t')

# Every pattern must catch its example.
printf '%s\n' "$patterns" | while IFS="$tab" read -r pattern example; do
    if ! printf '%s\n' "$example" | grep -qE "$pattern"; then
        printf 'qt4_api_check: pattern %s misses its example %s\n' "$pattern" "$example" >&2
        exit 1
    fi
done

sources=$(find "$root/include" "$root/core" "$root/encoding" "$root/image" "$root/planning" \
    -type f \( -name '*.cpp' -o -name '*.h' \) | LC_ALL=C sort)
[ -n "$sources" ] || { echo "qt4_api_check: no driver sources under $root" >&2; exit 1; }
hits=$(printf '%s\n' "$patterns" | cut -f1 | while read -r pattern; do
    # shellcheck disable=SC2086
    grep -nHE "$pattern" $sources || true
done)
if [ -n "$hits" ]; then
    printf 'Qt 5-only API in the driver sources (keep them buildable on Qt 4.8):\n%s\n' "$hits" >&2
    status=1
fi

# Qt 4's QHash calls the one-argument qHash only: a seeded one needs a partner.
for f in $sources; do
    if grep -qE '\bqHash\([^,()]*,[^()]*\)' "$f" && ! grep -qE '\bqHash\([^,()]*\)[[:space:]]*[{;]' "$f"; then
        printf '%s: a seeded qHash without the one-argument qHash that Qt 4 calls\n' "$f" >&2
        status=1
    fi
done

[ $status = 0 ] && echo "qt4_api_check: $(printf '%s\n' "$sources" | wc -l | tr -d ' ') driver files, no Qt 5-only names"
exit $status
