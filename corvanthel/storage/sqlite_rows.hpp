// Rows of a statement copied as they are stored, to be read on other threads.
//
// A thread that steps a statement over millions of rows copies each row's
// cells (their storage type and bytes) into a CopiedRows block and goes on
// stepping; the block is read afterwards, anywhere, through Row, which reads
// cells exactly as Statement does: the same type checks, the same UTF-8
// check of texts and the same error texts. Nothing of SQLite is touched when
// reading a block.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/storage/sqlite.hpp"

namespace corvanthel::storage::sqlite {

class CopiedRows {
 public:
  // The columns of the statement (names and count), no row yet.
  explicit CopiedRows(const Statement& statement, std::size_t expected_rows = 0);

  // Copies the row the statement stands on.
  void append(const Statement& statement);
  std::size_t size() const noexcept { return rows_; }
  bool empty() const noexcept { return rows_ == 0; }

  class Row {
   public:
    std::optional<std::int64_t> optional_integer(int column) const;
    std::int64_t integer(int column) const;
    std::optional<double> optional_real(int column) const;
    std::optional<std::string_view> optional_text_view(int column) const;
    std::string_view text_view(int column) const;
    std::optional<std::string> optional_text(int column) const;
    std::string text(int column) const;
    bool is_null(int column) const;
    std::string column_name(int column) const;

   private:
    friend class CopiedRows;
    Row(const CopiedRows& rows, std::size_t first_cell) : rows_(&rows), first_cell_(first_cell) {}
    std::string describe_column(int column) const;
    const CopiedRows* rows_;
    std::size_t first_cell_;
  };
  Row row(std::size_t index) const { return Row(*this, index * columns_); }

 private:
  struct Cell {
    std::uint32_t type;
    std::uint32_t length;  // bytes of a text
    union {
      std::int64_t integer;
      double real;
      std::uint64_t offset;  // of a text in bytes_
    };
  };
  std::shared_ptr<const std::vector<std::string>> names_;
  std::size_t columns_;
  std::size_t rows_ = 0;
  std::vector<Cell> cells_;
  std::string bytes_;
};

}  // namespace corvanthel::storage::sqlite
