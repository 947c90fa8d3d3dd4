# Sourced by the packaging scripts: SOURCE_DATE_EPOCH as the caller set it, or
# else the time of the newest entry of packaging/changelog, so that every
# package of one source carries the same times.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(date -d "$(sed -n 's/^ -- .*>  //p' packaging/changelog | head -n 1)" +%s)
fi
export SOURCE_DATE_EPOCH
