/*
 * Serves the frontend files embedded in the manifest for the bundle scheme. A request's URI is cut
 * down to its path, and that path is looked up in the manifest's frontend assets. The stored
 * Brotli data is then inflated into the response body. An unknown path answers 404, and data that
 * will not decode answers 500.
 */
#include "app/bundle_scheme.hpp"

#include <brotli/decode.h>

#include <string>

namespace korrin_desktop::platform {

// Decodes in 16 KiB chunks, looping while the decoder reports that it needs more output space. Any
// other end state, such as an error or truncated input that stops at NEEDS_MORE_INPUT, yields
// none. A decoder that cannot be created also yields none.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> packed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[16384];
  const std::uint8_t* next_in = packed.data();
  size_t available_in = packed.size();
  BrotliDecoderResult result;
  do {
    std::uint8_t* next_out = chunk;
    size_t available_out = sizeof chunk;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.insert(out.end(), chunk, next_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

SchemeAnswer answer_bundle_request(const Manifest& manifest, const SchemeRequest& request) {
  std::string_view uri = request.uri;
  std::string_view path = "/";
  if (auto scheme_end = uri.find("://"); scheme_end != std::string_view::npos) {
    auto rest = uri.substr(scheme_end + 3);
    auto slash = rest.find('/');
    path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  }
  path = path.substr(0, path.find_first_of("?#"));
  if (path == "/") path = "/index.html";
  auto it = manifest.frontend_assets.find(std::string(path));
  if (it == manifest.frontend_assets.end())
    return SchemeAnswer{.status = 404, .headers = {{"Content-Type", "text/plain"}}, .body = {}};
  auto body = brotli_decompress(it->second);
  if (!body) return SchemeAnswer{.status = 500, .headers = {}, .body = {}};
  // Only .html paths get a text type; .js, .css and every other file go out as
  // application/octet-stream.
  const bool html = path.ends_with(".html");
  return SchemeAnswer{.status = 200,
                      .headers = {{"Content-Type", html ? "text/html; charset=utf-8" : "application/octet-stream"}},
                      .body = std::move(*body)};
}

}  // namespace korrin_desktop::platform
