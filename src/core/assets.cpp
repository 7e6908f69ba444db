/*
 * Looks embedded files up by a linear scan and unpacks their Brotli streams on request.
 */
#include "core/assets.hpp"

#include <brotli/decode.h>

namespace tandrel::assets {

const EmbeddedFile* find(std::string_view path) {
  for (const auto& f : files())
    if (f.path == path) return &f;
  return nullptr;
}

Result<std::string> contents(const EmbeddedFile& file) {
  std::string out(file.raw_size, '\0');
  size_t size = out.size();
  // `size` enters as the buffer's capacity and returns as the bytes written, so a short stream
  // fails too.
  auto rc = BrotliDecoderDecompress(file.size, file.data, &size, reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != file.raw_size) return fail("内置文件损坏");
  return out;
}

}  // namespace tandrel::assets
