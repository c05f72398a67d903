// The image library's header readers compiled into the fuzz target itself, so
// that the sanitizers watch them too (the shared library is not instrumented).
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
