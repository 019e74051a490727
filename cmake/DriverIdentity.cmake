# The driver's identity in firmware: the name of its firmware file in every
# volume it is built into (the release's firmware files and module
# description, the real-firmware runs and the tests all take it from here),
# its user-interface name and its version.
set(DPD_DRIVER_FILE_GUID "83119911-FE2D-49EB-82BB-92B6A6F13A83")
set(DPD_DRIVER_NAME "DisplayPolicyDxe")
set(DPD_DRIVER_VERSION "1.0")
