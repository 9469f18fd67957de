/*
 * Turns JSON answers into text columns on standard output. PrintItems looks up each key in each
 * item with Member, makes the result printable with Cell and hands the rows to PrintTable, which
 * measures all cells before it writes the first line. Missing data shows as "-" rather than
 * failing.
 */
#include "ctl/table.h"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>
#include <iostream>

namespace leaseq::ctl {

namespace json = boost::json;

std::string Cell(const json::value* v) {
  if (v == nullptr || v->is_null()) return "-";
  if (v->is_double()) {  // the shortest form that reads back, 0.032 rather than 3.2E-2
    // The shortest form of a double takes at most 24 characters, so to_chars cannot run out of
    // room.
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, v->get_double()).ptr;
    return std::string(buf, end);
  }
  std::string s = v->is_string() ? std::string(v->get_string()) : json::serialize(*v);
  for (char& ch : s) {
    // Without the cast, UTF-8 bytes would be negative where char is signed and turn into "?".
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  }
  return s;
}

// The pointer refers into v and is good only while v lives unchanged.
const json::value* Member(const json::value& v, std::string_view key) {
  return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

// No row may have more cells than the header, which sizes width; a shorter one is fine. Widths
// count bytes.
void PrintTable(const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width(header.size());
  for (size_t i = 0; i < header.size(); ++i) width[i] = header[i].size();
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) {
      out += cells[i];
      // The last cell gets no padding, so lines have no added trailing spaces.
      if (i + 1 < cells.size()) out += std::string(width[i] - cells[i].size() + 2, ' ');
    }
    std::cout << out << "\n";
  };
  line(header);
  for (const auto& row : rows) line(row);
}

// The keys serve as header too, so each row has exactly as many cells as PrintTable expects.
void PrintItems(const json::value* items, const std::vector<std::string>& keys) {
  std::vector<std::vector<std::string>> rows;
  if (items != nullptr && items->is_array()) {
    for (const json::value& item : items->get_array()) {
      std::vector<std::string> row;
      for (const std::string& k : keys) row.push_back(Cell(Member(item, k)));
      rows.push_back(std::move(row));
    }
  }
  PrintTable(keys, rows);
}

}  // namespace leaseq::ctl
