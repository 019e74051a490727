"""The real-firmware harness: the table of ways (ways), the QEMU launch
(qemu), the lines the test applications write on the serial port (serial_protocol),
the comparison with the emulator (compare), and what a run lays out before
the machine starts (disk, images, link_map, signing)."""
