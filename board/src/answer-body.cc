/*
 * Records large texts as offsets into the answer's own string and cuts that string into pieces
 * only on reading.
 */
#include "answer-body.h"

namespace tarnwick::board {

void AnswerText::share(std::string_view text, std::shared_ptr<const void> owner) {
  if (text.size() < kShareFrom) {
    own_.append(text);
    return;
  }
  // An offset outlives the reallocation that later appends to own_ may cause.
  shared_.push_back({own_.size(), text, std::move(owner)});
  shared_size_ += text.size();
}

std::string AnswerText::str() const {
  std::string out;
  out.reserve(size());
  for (boost::asio::const_buffer piece : buffers()) {
    out.append(static_cast<const char*>(piece.data()), piece.size());
  }
  return out;
}

std::vector<boost::asio::const_buffer> AnswerText::buffers() const {
  std::vector<boost::asio::const_buffer> out;
  out.reserve(2 * shared_.size() + 1);
  std::size_t from = 0;
  for (const Shared& piece : shared_) {
    // Back-to-back shares have equal offsets, so nothing goes between them.
    if (piece.at > from) out.emplace_back(own_.data() + from, piece.at - from);
    out.emplace_back(piece.text.data(), piece.text.size());
    from = piece.at;
  }
  // With 10 own bytes and a share at 4, this adds bytes 4 to 9; an empty answer still yields one
  // empty piece.
  if (own_.size() > from || out.empty()) out.emplace_back(own_.data() + from, own_.size() - from);
  return out;
}

}  // namespace tarnwick::board
