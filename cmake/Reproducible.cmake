# The firmware images rebuild byte for byte: the PE header's time stamp is
# SOURCE_DATE_EPOCH as the build was configured with it, or 0 without it,
# never the time of the link; nothing else in an image depends on the
# machine, the time or the build's folders.
if(NOT DEFINED DPD_SOURCE_DATE_EPOCH)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(DPD_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  else()
    set(DPD_SOURCE_DATE_EPOCH 0)
  endif()
endif()
# The COFF header keeps 32 bits of seconds.
if(NOT DPD_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$" OR DPD_SOURCE_DATE_EPOCH GREATER 4294967295)
  message(FATAL_ERROR "SOURCE_DATE_EPOCH '${DPD_SOURCE_DATE_EPOCH}' is not a number of seconds from 0 to 4294967295")
endif()
set(DPD_PE_TIME_STAMP_FLAG "/timestamp:${DPD_SOURCE_DATE_EPOCH}")
