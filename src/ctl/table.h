// leaseqctl's tables: the service's JSON answers as aligned columns for people.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace leaseq::ctl {

// A value as a table cell: strings as they are, but no control character reaches the
// terminal; null or absent as "-"; doubles in their shortest form; the rest as compact JSON.
std::string Cell(const boost::json::value* v);

// The member `key` of an object, or null.
const boost::json::value* Member(const boost::json::value& v, std::string_view key);

// The header and the rows, each column as wide as its widest cell, two spaces between.
void PrintTable(const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows);

// A row for each item of the array `items` (none when it is no array), a column a key.
void PrintItems(const boost::json::value* items, const std::vector<std::string>& keys);

}  // namespace leaseq::ctl
