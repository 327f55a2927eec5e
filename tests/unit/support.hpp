#pragma once

#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/http/reply.hpp"

namespace telemetry::testing_support {

// Holds a copy of some bytes in a heap block of exactly their size, so that AddressSanitizer
// reports any read past their end, such as one while looking at a cut-short sequence.
class ExactBuffer {
 public:
  explicit ExactBuffer(std::string_view bytes)
      : size_(bytes.size()), data_(std::make_unique<char[]>(bytes.size())) {
    if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

using FieldList = std::vector<std::pair<std::string_view, std::string_view>>;

// A reply's fields, in the order they were set.
inline FieldList fieldsOf(const http::Reply& reply) {
  FieldList list;
  for (const http::Reply::Field& f : reply.fields()) list.emplace_back(f.name, f.value);
  return list;
}

}  // namespace telemetry::testing_support
