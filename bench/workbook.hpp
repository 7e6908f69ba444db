// The device workbook the import benchmarks read: 5,000 rows, written by the
// pinned spreadsheet package.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/screen.hpp"
#include "support/webdriver.hpp"

namespace tandrel::bench {

namespace fs = std::filesystem;

// Writes the workbook into `dir` and answers its bytes.
inline std::string five_thousand_rows(const fs::path& dir) {
  const fs::path out = dir / "5000.xlsx";
  const std::string script =
      "const X = await import(process.argv[1] + '/node_modules/@e965/xlsx/xlsx.mjs');"
      "const rows = [['设备名称','设备编号 / SN','分组','标签','状态','关联商品 ID','备注']];"
      "for (let i = 0; i < 5000; i += 1) rows.push(['基准设备 ' + i, 'BENCH-' + String(i).padStart(5, '0'), '分组' + (i % 12),"
      " '热门，含电池', i % 7 ? '可排期' : '维修中', '', '第 ' + i + ' 台']);"
      "const b = X.utils.book_new(); X.utils.book_append_sheet(b, X.utils.aoa_to_sheet(rows), '设备导入');"
      "(await import('node:fs')).writeFileSync(process.argv[2], X.write(b, { type: 'buffer', bookType: 'xlsx' }));";
  auto node = gui::find_program("node");
  if (!node) throw std::runtime_error("node is not installed");
  auto [text, status] =
      gui::run_reading({*node, "--input-type=module", "-e", script, TANDREL_SOURCE_DIR, out.string()}, 2);
  if (status != 0) throw std::runtime_error("cannot write the workbook: " + text);
  std::ifstream in(out, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tandrel::bench
