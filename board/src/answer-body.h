#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::board {

// An answer's body: text of its own, with large read-only texts of others (a report's file
// list) spliced in by reference. A board of large reports then costs each reader neither a
// copy nor memory of its own: every answer points into the same stored lists.
class AnswerText {
 public:
  // Shared texts below this size are copied: small answers stay one piece.
  static constexpr std::size_t kShareFrom = 16 * 1024;

  AnswerText& operator=(std::string text) {
    own_ = std::move(text);
    shared_.clear();
    shared_size_ = 0;
    return *this;
  }

  // The text of its own so far; appending to it appends to the answer.
  std::string& text() { return own_; }

  // Appends `text`, which `owner` keeps alive and unchanged, without copying it when large.
  void share(std::string_view text, std::shared_ptr<const void> owner);

  std::size_t size() const { return own_.size() + shared_size_; }
  // True when the answer is all its own text, one piece.
  bool whole() const { return shared_.empty(); }
  const std::string& own() const { return own_; }
  // The whole answer in one string.
  std::string str() const;
  // The pieces in order, for writing without a copy.
  std::vector<boost::asio::const_buffer> buffers() const;

 private:
  struct Shared {
    std::size_t at;  // where it goes within own_
    std::string_view text;
    std::shared_ptr<const void> owner;
  };
  std::string own_;
  std::vector<Shared> shared_;
  std::size_t shared_size_ = 0;
};

// A Beast body that writes an AnswerText's pieces with one gathered write each turn.
struct AnswerBody {
  using value_type = AnswerText;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class writer {
   public:
    using const_buffers_type = std::span<const boost::asio::const_buffer>;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body)
        : body_(body) {}

    void init(boost::beast::error_code& ec) {
      // Most answers are one piece: no list to allocate for them.
      if (body_.whole()) {
        whole_ = boost::asio::buffer(body_.own());
      } else {
        buffers_ = body_.buffers();
      }
      ec = {};
    }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      if (buffers_.empty()) return {{const_buffers_type(&whole_, 1), false}};
      return {{const_buffers_type(buffers_), false}};
    }

   private:
    const value_type& body_;
    boost::asio::const_buffer whole_;
    std::vector<boost::asio::const_buffer> buffers_;
  };
};

}  // namespace tarnwick::board
