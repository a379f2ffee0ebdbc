/*
 * Turns the image held as a resource in the executable into opaque 32-bit pixels for the window to
 * draw. decode_startup_image finds the resource, loads COM at run time and makes the WIC factory;
 * decode_with then takes the bytes through stream, decoder, frame and converter, and lays each
 * pixel over the background colour. The caller's pixel buffer must have room for the largest image
 * allowed. Width and height are set only on success; on false the window shows the product name
 * instead.
 */
#include "startup_window_internal.h"

#include <wincodec.h>

#include <onefile/payload_format.h>

// WIC's first factory, which every system since Vista has (the newer one
// needs Windows 8), and the pixel format the window draws.
static const CLSID wic_imaging_factory = {
    0xcacaf262, 0x9370, 0x4615, {0xa1, 0x3b, 0x9f, 0x55, 0x39, 0xda, 0x4c, 0x0a}};
static const GUID pixel_format_32bpp_pbgra = {
    0x6fddc324, 0x4e03, 0x4bfe, {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, 0x10}};

using CoInitializeExFunction = HRESULT(WINAPI *)(void *, DWORD);
using CoCreateInstanceFunction = HRESULT(WINAPI *)(REFCLSID, IUnknown *, DWORD, REFIID, void **);

// Skips null, so that decode_with can release all its objects wherever its chain of calls stopped.
template <typename Interface> static void release(Interface *&object) {
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

// Premultiplied colour over the background: what alpha leaves shows it.
static uint32_t over_background(uint32_t bgra) {
    // The bytes lie in memory as blue, green, red, alpha, so alpha is the top byte of the
    // little-endian value, and the background is listed blue first to match.
    const uint32_t alpha = bgra >> 24;
    const uint32_t background[3] = {GetBValue(startup_background_colour),
                                    GetGValue(startup_background_colour),
                                    GetRValue(startup_background_colour)};
    uint32_t composed = 0;
    for (int channel = 0; channel < 3; channel++) {
        const uint32_t value = (bgra >> (8 * channel)) & 0xFF;
        // The colour is already multiplied by alpha, so only the background is scaled: value 100
        // at alpha 128 over 240 gives 100 + 240 * 127 / 255 = 219.
        const uint32_t mixed = value + background[channel] * (255 - alpha) / 255;
        // A colour greater than its alpha can pass 255, and without the cap would spill into the
        // next channel.
        composed |= (mixed > 255 ? 255 : mixed) << (8 * channel);
    }
    return composed;
}

static bool decode_with(IWICImagingFactory *factory, const void *bytes, DWORD size,
                        uint32_t *pixels, uint32_t *width, uint32_t *height) {
    IWICStream *stream = nullptr;
    IWICBitmapDecoder *decoder = nullptr;
    IWICBitmapFrameDecode *frame = nullptr;
    IWICFormatConverter *converter = nullptr;
    UINT frame_width = 0, frame_height = 0;
    // The first failure ends the chain. The size limits must be checked before CopyPixels, which
    // writes into the caller's fixed buffer. Rows are packed without padding: 300 by 200 pixels
    // take 1200 bytes a row and 240000 in all.
    bool decoded =
        SUCCEEDED(factory->CreateStream(&stream)) &&
        SUCCEEDED(
            stream->InitializeFromMemory(static_cast<BYTE *>(const_cast<void *>(bytes)), size)) &&
        SUCCEEDED(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand,
                                                   &decoder)) &&
        SUCCEEDED(decoder->GetFrame(0, &frame)) &&
        SUCCEEDED(factory->CreateFormatConverter(&converter)) &&
        SUCCEEDED(converter->Initialize(frame, pixel_format_32bpp_pbgra, WICBitmapDitherTypeNone,
                                        nullptr, 0.0, WICBitmapPaletteTypeCustom)) &&
        SUCCEEDED(converter->GetSize(&frame_width, &frame_height)) && frame_width > 0 &&
        frame_height > 0 && frame_width <= onefile::startup_image_max_width &&
        frame_height <= onefile::startup_image_max_height &&
        SUCCEEDED(converter->CopyPixels(nullptr, 4 * frame_width, 4 * frame_width * frame_height,
                                        reinterpret_cast<BYTE *>(pixels)));
    if (decoded) {
        for (UINT i = 0; i < frame_width * frame_height; i++) {
            pixels[i] = over_background(pixels[i]);
        }
        *width = frame_width;
        *height = frame_height;
    }
    release(converter);
    release(frame);
    release(decoder);
    release(stream);
    return decoded;
}

bool decode_startup_image(uint32_t *pixels, uint32_t *width, uint32_t *height) {
    // The null module is the process's executable.
    HRSRC resource = FindResourceW(nullptr, MAKEINTRESOURCEW(onefile::startup_image_resource_id),
                                   reinterpret_cast<LPCWSTR>(RT_RCDATA));
    HGLOBAL loaded = resource != nullptr ? LoadResource(nullptr, resource) : nullptr;
    const void *bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (bytes == nullptr) {
        return false;
    }
    const DWORD size = SizeofResource(nullptr, resource);
    HMODULE ole32 = LoadLibraryExW(L"ole32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (ole32 == nullptr) {
        return false;
    }
    auto co_initialize = reinterpret_cast<CoInitializeExFunction>(
        reinterpret_cast<void *>(GetProcAddress(ole32, "CoInitializeEx")));
    auto co_create_instance = reinterpret_cast<CoCreateInstanceFunction>(
        reinterpret_cast<void *>(GetProcAddress(ole32, "CoCreateInstance")));
    // A thread whose apartment is already of this kind gets S_FALSE, which counts as success; one
    // of the other kind fails here.
    if (co_initialize == nullptr || co_create_instance == nullptr ||
        FAILED(co_initialize(nullptr, COINIT_APARTMENTTHREADED))) {
        return false;
    }
    // The apartment stays for the thread's life: the thread ends with the window.
    IWICImagingFactory *factory = nullptr;
    if (FAILED(co_create_instance(wic_imaging_factory, nullptr, CLSCTX_INPROC_SERVER,
                                  __uuidof(IWICImagingFactory),
                                  reinterpret_cast<void **>(&factory)))) {
        return false;
    }
    const bool decoded = decode_with(factory, bytes, size, pixels, width, height);
    release(factory);
    return decoded;
}
