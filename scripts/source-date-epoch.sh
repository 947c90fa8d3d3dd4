# Sourced by the packaging scripts: SOURCE_DATE_EPOCH as the caller set it, or
# else the day of the newest entry of packaging/changelog, at midnight UTC: the
# time rpmbuild takes from the RPM spec's newest %changelog entry, which names a
# day alone, so that every package of one source carries the same times (and
# two entries of one day keep their order by their times).
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(date -u -d "$(sed -n 's/^ -- .*>  [A-Za-z]*, \([0-9]* [A-Za-z]* [0-9]*\).*/\1/p' \
        packaging/changelog | head -n 1) 00:00:00 UTC" +%s)
fi
export SOURCE_DATE_EPOCH
