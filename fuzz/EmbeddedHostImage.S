// The driver's host image, carried inside a fuzz target so that the target
// runs wherever it is copied (a fuzzing service runs it from its own folder).
    .section .rodata
    .balign 64
    .globl DpdEmbeddedHostImage
DpdEmbeddedHostImage:
    .incbin DPD_HOST_IMAGE_FILE
    .globl DpdEmbeddedHostImageEnd
DpdEmbeddedHostImageEnd:
    .section .note.GNU-stack,"",@progbits
