// The coverage-only build of the driver's host image, carried the same way.
#include "EmbeddedHostImage.S"
