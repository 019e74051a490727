"""The test disk: a FAT image made with mtools, holding the files a run
puts on it."""

import os

from harness.tools import need_tool, run_tool

# U-Boot's disk: the FAT partition begins 1 MiB into the disk, behind the MBR.
PARTITION_OFFSET = 1 << 20
PARTITIONED_DISK_SIZE = 32 << 20


def make_disk(work_dir, files):
    """A 16 MiB FAT image without a partition table, with files: {name on
    disk: host path}."""
    mformat = need_tool("mformat")
    mmd = need_tool("mmd")
    mcopy = need_tool("mcopy")
    image = os.path.join(work_dir, "disk.img")
    run_tool([mformat, "-i", image, "-C", "-T", "32768", "-h", "16", "-s", "32", "::"], "mformat")
    run_tool([mmd, "-i", image, "::/EFI", "::/EFI/BOOT"], "mmd")
    for name, path in files.items():
        run_tool([mcopy, "-i", image, path, "::/" + name.replace("\\", "/")], "mcopy")
    return image


def make_partitioned_disk(work_dir, files):
    """A disk with an MBR and one FAT partition holding files {name: path},
    as U-Boot's scsi commands read it."""
    mformat = need_tool("mformat")
    mcopy = need_tool("mcopy")
    image = os.path.join(work_dir, "disk.img")
    start = PARTITION_OFFSET // 512
    count = PARTITIONED_DISK_SIZE // 512 - start
    mbr = bytearray(512)
    # One primary partition, type 0x0C (FAT32, LBA), its place in LBAs.
    mbr[446:462] = (bytes([0, 0xFF, 0xFF, 0xFF, 0x0C, 0xFF, 0xFF, 0xFF]) + start.to_bytes(4, "little")
                    + count.to_bytes(4, "little"))
    mbr[510:512] = b"\x55\xAA"
    with open(image, "wb") as out:
        out.write(mbr)
        out.truncate(PARTITIONED_DISK_SIZE)
    partition = f"{image}@@{PARTITION_OFFSET}"
    run_tool([mformat, "-i", partition, "-h", "16", "-s", "32", "-T", str(count), "::"], "mformat")
    for name, path in files.items():
        run_tool([mcopy, "-i", partition, path, "::/" + name], "mcopy")
    return image
