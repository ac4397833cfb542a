// The math library reports domain errors through errno. On the chip one int
// is all it needs; without this, the C library's errno brings its whole
// per-thread state (about 1 KB of initialised RAM) into the image.
#if !defined(VNX_HOST)

static int mathErrno;

extern "C" int *__errno(void)
{
    return &mathErrno;
}

#endif
