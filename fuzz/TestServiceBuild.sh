#!/bin/bash -eu
# fuzz/build.sh with the variables set as OSS-Fuzz sets them for a libFuzzer
# build with AddressSanitizer (or with SANITIZER=undefined, UBSan), then each
# target run from $OUT alone on its seed corpus, as the service runs it.
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
scratch="$1"
sanitizer="${2:-address}"
rm -rf "$scratch"
mkdir -p "$scratch/out" "$scratch/work"

export CC=clang CXX=clang++ SANITIZER="$sanitizer" FUZZING_ENGINE=libfuzzer ARCHITECTURE=x86_64
export SRC="$scratch/src" WORK="$scratch/work" OUT="$scratch/out"
common="-O1 -fno-omit-frame-pointer -gline-tables-only -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION"
case "$sanitizer" in
  address) flags="-fsanitize=address -fsanitize-address-use-after-scope" ;;
  undefined)
    checks="array-bounds,bool,builtin,enum,float-divide-by-zero,function,integer-divide-by-zero,null,object-size,return,returns-nonnull-attribute,shift,signed-integer-overflow,unsigned-integer-overflow,unreachable,vla-bound,vptr"
    flags="-fsanitize=$checks -fno-sanitize-recover=array-bounds,bool,builtin,enum,float-divide-by-zero,function,integer-divide-by-zero,null,object-size,return,returns-nonnull-attribute,shift,signed-integer-overflow,unreachable,vla-bound,vptr" ;;
  *) echo "unknown sanitizer $sanitizer" >&2; exit 2 ;;
esac
export CFLAGS="$common $flags -fsanitize=fuzzer-no-link"
# The service adds -stdlib=libc++, the C++ library its libFuzzer is built
# with; Debian's libFuzzer, the one here, is built with libstdc++ and cannot
# link against libc++, so that one flag is left out.
export CXXFLAGS="$CFLAGS"
export LIB_FUZZING_ENGINE="-fsanitize=fuzzer"
DPD_BUILD_JOBS=6 "$source_dir/fuzz/build.sh"

cd "$OUT"
for target in boot-fuzzer volume-reader-fuzzer; do
  for file in "$target" "$target.dict" "$target.options" "${target}_seed_corpus.zip"; do
    [ -s "$file" ] || { echo "no $file in \$OUT" >&2; exit 1; }
  done
  mkdir -p "$scratch/corpus-$target"
  python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
    "${target}_seed_corpus.zip" "$scratch/corpus-$target"
  env -u DPD_HOST_IMAGE "./$target" -runs=3000 -seed=1 -dict="$target.dict" "$scratch/corpus-$target"
done
