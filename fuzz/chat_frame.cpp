// The chat gateway's frames: one text frame read while waiting for a reply,
// the reply's body, and the history messages inside it (with their Base64
// inner content).
#include <cstdlib>

#include "fuzz_support.hpp"
#include "market/chat_connection.hpp"
#include "market/chat_messages.hpp"
#include "platform/json.hpp"

using namespace tandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  (void)decode_inner_content(text);
  ChatFrame frame = read_chat_frame(text, "7001700000000000 0");
  if (frame.kind == ChatFrame::kPush) (void)jsonutil::canonical(frame.ack);
  if (frame.kind != ChatFrame::kReply) return 0;
  auto body = reply_body(frame.value);
  if (!body || !body->is_object()) return 0;
  auto models = body->find("userMessageModels");
  if (models == body->end() || !models->is_array()) return 0;
  for (const auto& element : *models) {
    auto message = parse_im_message(element, "2200001", "s-1");
    if (message) (void)jsonutil::canonical(*message);
  }
  return 0;
}
