#pragma once
// Errors are values: a whole sentence (or the platform's own text) for the user or the log.
#include <expected>
#include <string>
#include <utility>

struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error{std::move(text)}); }
