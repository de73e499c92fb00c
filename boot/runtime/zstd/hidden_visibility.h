/* Forced into every zstd source of the image build: every symbol, defined or
   only declared, is internal to the image, so each reference is resolved
   PC-relative and no GOT entry appears. zstd marks its API with an explicit
   default visibility, which would win over the pragma: empty markers leave
   those symbols hidden too. Besides the image, the same objects go into the
   benchmarks, where an exported ZSTD_* symbol would capture the internal
   calls of the system's libzstd loaded beside them. */
#define ZSTDLIB_VISIBLE
#define ZSTDERRORLIB_VISIBLE
#pragma GCC visibility push(hidden)
