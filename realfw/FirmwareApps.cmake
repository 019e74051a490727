# UEFI applications that run inside real firmware next to the driver image.
