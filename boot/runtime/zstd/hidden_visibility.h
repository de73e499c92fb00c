/* Forced into every zstd source of the image build: every symbol, defined or
   only declared, is internal to the image, so each reference is resolved
   PC-relative and no GOT entry appears. */
#pragma GCC visibility push(hidden)
