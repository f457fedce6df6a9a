#include "shell/request_body.hpp"

#include <algorithm>
#include <vector>

namespace shell {
namespace {

// The first piece of a body of unknown length; the later ones are larger than the allocator's
// largest threshold for mapping a block of its own (32 MiB), so that each is given back to the
// system when it is freed (room reserved and not yet written costs no memory).
constexpr std::size_t kFirstPiece = 64 * 1024;
constexpr std::size_t kLaterPiece = 33u << 20;
constexpr std::size_t kRead = 64 * 1024;

template <class Buffer>
BodyRead gather(const BodyStream& stream, std::uint64_t limit, std::optional<std::uint64_t> declared, Buffer& out) {
  Buffer().swap(out);
  if (declared && *declared > limit) return BodyRead::TooLarge;
  std::vector<Buffer> pieces(1);
  pieces[0].reserve(declared ? static_cast<std::size_t>(*declared) : std::min<std::size_t>(kFirstPiece, limit));
  std::uint64_t total = 0;
  for (;;) {
    if (total == limit) {  // one byte more is one too many
      char past = 0;
      const std::ptrdiff_t n = stream(std::span<char>(&past, 1));
      if (n < 0) return BodyRead::Unreadable;
      if (n == 0) break;
      return BodyRead::TooLarge;
    }
    if (pieces.back().size() == pieces.back().capacity()) {
      pieces.emplace_back().reserve(static_cast<std::size_t>(std::min<std::uint64_t>(kLaterPiece, limit - total)));
      continue;
    }
    // Read straight into the piece's room.
    Buffer& piece = pieces.back();
    const std::size_t old = piece.size();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({piece.capacity() - old, kRead, limit - total}));
    piece.resize(old + want);
    const std::ptrdiff_t n = stream(std::span<char>(reinterpret_cast<char*>(piece.data()) + old, want));
    piece.resize(old + static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(n, 0, std::ptrdiff_t(want))));
    if (n < 0) return BodyRead::Unreadable;
    if (n == 0) break;
    total += static_cast<std::uint64_t>(piece.size() - old);
  }
  // A body that filled its room to the byte (its declared length) left an empty piece behind.
  while (pieces.size() > 1 && pieces.back().empty()) pieces.pop_back();
  if (pieces.size() == 1) {
    out.swap(pieces[0]);
    return BodyRead::Whole;
  }
  out.reserve(static_cast<std::size_t>(total));
  for (Buffer& piece : pieces) {
    out.insert(out.end(), piece.begin(), piece.end());
    Buffer().swap(piece);
  }
  return BodyRead::Whole;
}

}  // namespace

BodyRead read_body(const BodyStream& stream, std::uint64_t limit, std::optional<std::uint64_t> declared, std::string& out) {
  return gather(stream, limit, declared, out);
}

BodyRead read_body(const BodyStream& stream, std::uint64_t limit, std::optional<std::uint64_t> declared, lib::Bytes& out) {
  return gather(stream, limit, declared, out);
}

BodyRefusal body_refusal(BodyRead read, std::uint64_t limit) {
  if (read == BodyRead::TooLarge)
    return {413, "corps de requête trop grand : au plus " + std::to_string(limit) + " octets pour cette adresse"};
  return {400, "corps de requête illisible"};
}

namespace {

// The answer to arguments the reader refused (its text: too costly to read) or could not read.
std::optional<BodyRefusal> arguments_refusal(bool parsed, std::string&& refusal) {
  if (!refusal.empty()) return BodyRefusal{413, std::move(refusal)};
  if (!parsed) return BodyRefusal{400, "corps JSON invalide : un objet d'arguments est attendu"};
  return std::nullopt;
}

}  // namespace

std::optional<BodyRefusal> take_json_arguments(std::string_view command, std::string&& body, lib::Payload& payload) {
  std::string refusal;
  const bool parsed = lib::take_json_payload(command, std::move(body), payload, &refusal);
  std::string().swap(body);
  return arguments_refusal(parsed, std::move(refusal));
}

std::optional<BodyRefusal> read_json_arguments(std::string_view command, std::string_view body, lib::Payload& payload) {
  std::string refusal;
  const bool parsed = lib::read_json_payload(command, body, payload, &refusal);
  return arguments_refusal(parsed, std::move(refusal));
}

}  // namespace shell
