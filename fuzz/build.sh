#!/bin/bash -eu
# Builds the fuzz targets as OSS-Fuzz and ClusterFuzzLite build them: with the
# service's compilers ($CC, $CXX), flags ($CFLAGS, $CXXFLAGS) and fuzzing
# engine ($LIB_FUZZING_ENGINE), into $OUT, each target with its seed corpus,
# dictionary and options. The build itself goes to $WORK (a temporary folder
# when unset). The driver's host image is built with the sanitizer and
# coverage flags alone and carried inside each target, so $OUT is all a run
# needs.
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work_dir="${WORK:-$(mktemp -d)}"
build_dir="$work_dir/displaypolicydxe-fuzz"
: "${OUT:?set OUT to the folder that receives the fuzz targets}"
mkdir -p "$OUT"

generator=()
if command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
# CMake would take $CXXFLAGS for every target, the driver image included;
# they go through DPD_FUZZ_FLAGS instead, which the image filters.
cmake -S "$source_dir" -B "$build_dir" "${generator[@]}" \
  -DCMAKE_C_COMPILER="${CC:-clang}" -DCMAKE_CXX_COMPILER="${CXX:-clang++}" \
  -DCMAKE_C_FLAGS="" -DCMAKE_CXX_FLAGS="" -DCMAKE_BUILD_TYPE="" \
  -DDPD_FUZZ_ONLY=ON -DDPD_FUZZ_FLAGS="${CXXFLAGS:-}" -DDPD_FUZZING_ENGINE="${LIB_FUZZING_ENGINE:--fsanitize=fuzzer}"
cmake --build "$build_dir" --target boot-fuzzer volume-reader-fuzzer -j "${DPD_BUILD_JOBS:-$(nproc)}"

for target in boot-fuzzer volume-reader-fuzzer; do
  cp "$build_dir/fuzz/$target" "$OUT/"
  cp "$source_dir/fuzz/$target.dict" "$OUT/"
  printf '[libfuzzer]\ndict = %s.dict\n' "$target" > "$OUT/$target.options"
done
# Seed corpora: the files at the top of each zip.
python3 - "$source_dir/fuzz/corpus" "$OUT" <<'PY'
import pathlib, sys, zipfile
corpus, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
for target, folders in (("boot-fuzzer", ("boot", "boot-found")), ("volume-reader-fuzzer", ("volume-reader",))):
    with zipfile.ZipFile(out / f"{target}_seed_corpus.zip", "w", zipfile.ZIP_DEFLATED) as seeds:
        for folder in folders:
            for seed in sorted((corpus / folder).iterdir()):
                seeds.write(seed, seed.name)
PY
