// quillmoor-status's JSON. An nlohmann ordered_json holds the document, its
// keys in the order they were set; WriteJson writes it compactly, in the form
// scripts have read from the start. Two kinds of leaf keep a form that
// nlohmann's dump() cannot give, so WriteJson writes them itself:
//  - strings are bytes from another process, not UTF-8: each byte stands for
//    the code point of the same value, and every byte outside printable ASCII
//    becomes \u00XX. dump() writes CR as \r, and for a byte that is not UTF-8
//    it can only throw, drop it or put U+FFFD in its place;
//  - floating-point numbers are seconds, always with three decimals ("1.500"),
//    where dump() gives the shortest form ("1.5").
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quillmoor::status
{
using TJson = nlohmann::ordered_json;

std::string WriteJson(const TJson& Value);

// A JSON string literal, quotes included: printable ASCII as it is, quote and
// backslash escaped, every other byte as \u00XX. Any bytes give valid JSON and
// nothing is lost.
std::string QuoteJson(const std::string& strBytes);

// The name as a string, or null for a value without a name (the empty text).
TJson JsonNameOrNull(const std::string& strName);
} // namespace quillmoor::status
