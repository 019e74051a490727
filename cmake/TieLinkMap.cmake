# Ties a link map to the image its link wrote: a last line with the image
# file's SHA-256, which the native loader checks before it trusts the map.
# cmake -DIMAGE=DisplayPolicyDxe.efi -DMAP=DisplayPolicyDxe.map -P TieLinkMap.cmake
file(SHA256 "${IMAGE}" Digest)
file(APPEND "${MAP}" "\n Image SHA-256 is ${Digest}\n")
