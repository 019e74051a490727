# The driver's identity in firmware: the name of its firmware file in every
# volume it is built into (the release's firmware files and module
# description, the real-firmware runs and the tests all take it from here),
# its user-interface name and its version (the project's).
set(DPD_DRIVER_FILE_GUID "83119911-FE2D-49EB-82BB-92B6A6F13A83")
set(DPD_DRIVER_NAME "DisplayPolicyDxe")
set(DPD_DRIVER_VERSION "${PROJECT_VERSION}")

# The dependency expressions of the driver's firmware files. The DXE
# dispatcher starts the driver once EFI_PCD_PROTOCOL is installed: the entry
# reads and writes PCD tokens through it and nothing else it needs at entry
# can be missing (the SMM services count as absent outside SMM, the pointer
# registry is waited for). The SMM dispatcher evaluates its expression
# against the protocols installed in SMM, where the PCD protocol (a
# boot-services protocol, reached through the boot services during the SMM
# entry) never appears, so the SMM copy depends on nothing there.
set(DPD_DRIVER_DXE_DEPEX "13A3F0F6-264A-3EF0-F2E0-DEC512342F34")
set(DPD_DRIVER_MM_DEPEX "TRUE")
