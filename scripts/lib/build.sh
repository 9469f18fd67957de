# Sourced by scripts/test and scripts/dev: the one configuration of build/, so that neither
# undoes the other's (a changed flag rebuilds everything).
#   configure_build DIR [CMAKE-ARGS...]
configure_build() {
  local dir=$1
  shift
  cmake -S "$(dirname "${BASH_SOURCE[0]}")/../.." -B "$dir" -G Ninja -DLEASEQ_WERROR=ON "$@" \
    >/dev/null
}
# build-tidy/: a configuration with clang and the fuzz targets, never built, whose
# compile_commands.json the naming check (scripts/lib/naming.py) reads.
#   configure_tidy
configure_tidy() {
  CC=clang CXX=clang++ cmake -S "$(dirname "${BASH_SOURCE[0]}")/../.." -B build-tidy -G Ninja \
    -DLEASEQ_FUZZ=ON >/dev/null
}
