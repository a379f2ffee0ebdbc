# zstd built from Debian's source package for the Windows target. The launcher
# needs only the decoder; the tests also compress.
if(NOT EXISTS "${ONEFILE_ZSTD_SOURCE_DIR}/lib/zstd.h")
  message(FATAL_ERROR "zstd sources not found in '${ONEFILE_ZSTD_SOURCE_DIR}'; run ./scripts/setup")
endif()
set(zstd_lib "${ONEFILE_ZSTD_SOURCE_DIR}/lib")

set(zstd_common_sources
  ${zstd_lib}/common/entropy_common.c
  ${zstd_lib}/common/error_private.c
  ${zstd_lib}/common/fse_decompress.c
  ${zstd_lib}/common/xxhash.c
  ${zstd_lib}/common/zstd_common.c)
set(zstd_decompress_sources
  ${zstd_lib}/decompress/huf_decompress.c
  ${zstd_lib}/decompress/zstd_ddict.c
  ${zstd_lib}/decompress/zstd_decompress.c
  ${zstd_lib}/decompress/zstd_decompress_block.c)
file(GLOB zstd_compress_sources ${zstd_lib}/compress/*.c)

# The launcher's decoder: single-threaded, no legacy formats, no dictionary builder.
add_library(zstd_decoder OBJECT ${zstd_common_sources} ${zstd_decompress_sources})
target_include_directories(zstd_decoder PUBLIC ${zstd_lib})
target_compile_definitions(zstd_decoder PRIVATE ZSTD_LEGACY_SUPPORT=0 ZSTD_MULTITHREAD=0)
target_compile_options(zstd_decoder PRIVATE -O3)

# The whole library, for the Windows-side tests that build their own payloads.
add_library(zstd_full STATIC
  ${zstd_common_sources} ${zstd_decompress_sources} ${zstd_compress_sources}
  ${zstd_lib}/common/pool.c ${zstd_lib}/common/threading.c ${zstd_lib}/common/debug.c)
target_include_directories(zstd_full PUBLIC ${zstd_lib})
target_compile_definitions(zstd_full PRIVATE ZSTD_LEGACY_SUPPORT=0)
target_compile_options(zstd_full PRIVATE -O2)

# onefile-pack.exe's compressor: with worker threads, as Debian's libzstd that the Linux
# onefile-pack links, so that both write the same frames.
add_library(zstd_compressor STATIC
  ${zstd_common_sources} ${zstd_decompress_sources} ${zstd_compress_sources}
  ${zstd_lib}/common/pool.c ${zstd_lib}/common/threading.c ${zstd_lib}/common/debug.c)
target_include_directories(zstd_compressor PUBLIC ${zstd_lib})
target_compile_definitions(zstd_compressor PRIVATE ZSTD_LEGACY_SUPPORT=0 ZSTD_MULTITHREAD=1)
target_compile_options(zstd_compressor PRIVATE -O3)
