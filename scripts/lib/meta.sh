# Sourced first by each script: --help prints the script's opening comment, --version the
# project's version (CMakeLists.txt, the one place it is kept).
case ${1:-} in
  -h | --help)
    sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"
    exit 0
    ;;
  --version)
    echo "$(basename "$0") (leaseq) $(sed -n 's/^project(leaseq VERSION \([0-9.]*\).*/\1/p' \
      "$(dirname "$0")/../CMakeLists.txt")"
    exit 0
    ;;
esac
