#!/bin/bash -eu
# ClusterFuzzLite (and an OSS-Fuzz project folder) runs this from $SRC.
exec "$SRC/displaypolicydxe/fuzz/build.sh"
