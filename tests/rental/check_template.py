#!/usr/bin/env python3
"""Reads a device-import workbook back and checks what the import relies on.

usage: check_template.py FILE.xlsx   (prints "ok", or the first difference)
"""
import sys
import zipfile
import xml.etree.ElementTree as ET

NS = {"m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main",
      "r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
      "pr": "http://schemas.openxmlformats.org/package/2006/relationships"}
HEADERS = ["设备名称", "设备编号 / SN", "分组", "标签", "状态", "关联商品 ID", "备注"]
WIDTHS = ["26.83203125", "24.83203125", "18.83203125", "30.83203125", "14.83203125", "28.83203125", "40.83203125"]
EXAMPLES = [["索尼 A7M4", "CAM-0001", "相机", "全画幅，含电池", "可排期", "", "含充电器与收纳包"],
            ["佳能 RF 70-200", "LENS-0001", "镜头", "长焦，热门", "维修中", "", "检修中"]]
RULES = [["字段", "填写规则"],
         ["设备名称", "必填，每一行是一台实物设备"],
         ["设备编号 / SN", "必填，同店铺唯一；请按文本填写，保留前导零"],
         ["分组", "可选，输入现有或新分组名称，最多 30 字"],
         ["标签", "可选，中文/英文逗号分隔，最多 12 个，每个最多 20 字"],
         ["状态", "可排期、维修中、已停用；空白默认为可排期"],
         ["关联商品 ID", "可选，填写目标店铺已同步商品 ID；按文本填写。图片自动使用关联商品图"],
         ["备注", "可选，最多 3000 字节"],
         ["导入方式", "只新增，不覆盖同编号设备。表内重复编号或任一错误会阻止整批导入"],
         ["文件要求", "xlsx 或 xls，最大 10 MB，每次选择一个工作表、最多 5000 行设备"],
         ["公式与图片", "不执行公式，请粘贴为值；嵌入图片不导入，可关联商品或导入后单独选图"],
         ["使用步骤", "填写“设备导入”工作表，保存文件，在设备管理选择目标店铺并预览后导入"]]


def check(cond, what):
    if not cond:
        print(what)
        sys.exit(1)


def main():
    z = zipfile.ZipFile(sys.argv[1])
    check(z.testzip() is None, "a damaged ZIP member")
    book = ET.fromstring(z.read("xl/workbook.xml"))
    rels = ET.fromstring(z.read("xl/_rels/workbook.xml.rels"))
    targets = {r.get("Id"): r.get("Target") for r in rels.findall("pr:Relationship", NS)}
    sheets = [(s.get("name"), "xl/" + targets[s.get(f"{{{NS['r']}}}id")]) for s in book.find("m:sheets", NS)]
    check([n for n, _ in sheets] == ["设备导入", "填写示例", "填写说明"], f"sheet names {sheets}")
    names = book.find("m:definedNames", NS)
    check(names is not None and any(d.get("name") == "_xlnm._FilterDatabase" and d.get("localSheetId") == "0"
                                    and d.get("hidden") == "1" and d.text.endswith("$A$1:$G$5001") for d in names),
          "filter range name")

    strings = [si.find("m:t", NS).text or "" for si in ET.fromstring(z.read("xl/sharedStrings.xml"))]
    styles = ET.fromstring(z.read("xl/styles.xml"))
    xfs = styles.find("m:cellXfs", NS).findall("m:xf", NS)
    check(len(xfs) == 2 and len(styles.find("m:fonts", NS)) == 1, "one font and two cell formats")
    text_style = {str(i) for i, xf in enumerate(xfs) if xf.get("numFmtId") == "49"}
    check(text_style, "no text format")
    font = styles.find("m:fonts", NS)[0]
    check(font.find("m:name", NS).get("val") == "Calibri" and font.find("m:sz", NS).get("val") == "12", "font")

    def read(path):
        root = ET.fromstring(z.read(path))
        rows = {}
        for row in root.find("m:sheetData", NS):
            cells = {}
            for c in row:
                check(c.find("m:f", NS) is None, "a formula")
                check(c.get("t") == "s", f"a cell that is not text: {c.get('r')}")
                cells[c.get("r")] = (strings[int(c.find("m:v", NS).text)], c.get("s", "0"))
            rows[int(row.get("r"))] = cells
        widths = [c.get("width") for c in root.find("m:cols", NS)]
        return root, rows, widths

    def values(cells, n, cols="ABCDEFG"):
        return [cells.get(f"{c}{n}", ("", "0"))[0] for c in cols]

    root, rows, widths = read(sheets[0][1])
    check(widths == WIDTHS, f"import widths {widths}")
    check(values(rows[1], 1) == HEADERS, "import headers")
    check(sorted(rows) == list(range(1, 5002)), "rows 1 to 5001")
    for n in range(2, 5002):
        cells = rows[n]
        check(sorted(cells) == [f"B{n}", f"F{n}"], f"row {n} cells {sorted(cells)}")
        check(all(v == "" and s in text_style for v, s in cells.values()), f"row {n} not empty text cells")
    check(root.find("m:autoFilter", NS).get("ref") == "A1:G5001", "auto-filter")
    ignored = root.find("m:ignoredErrors", NS)[0]
    check(ignored.get("sqref") == "A1:G5001" and ignored.get("numberStoredAsText") == "1", "import warnings")
    for tag in ("dataValidations", "pane", "mergeCells"):
        check(root.find(f".//m:{tag}", NS) is None, f"unexpected {tag}")

    root, rows, widths = read(sheets[1][1])
    check(widths == WIDTHS, "example widths")
    check([values(rows[n], n) for n in (1, 2, 3)] == [HEADERS] + EXAMPLES, "example rows")
    ignored = root.find("m:ignoredErrors", NS)[0]
    check(ignored.get("sqref") == "A1:G3", "example warnings")

    root, rows, widths = read(sheets[2][1])
    check(widths == ["24.83203125", "95.83203125"], "rules widths")
    check([values(rows[n], n, "AB") for n in range(1, 13)] == RULES and len(rows) == 12, "rules rows")
    print("ok")


main()
