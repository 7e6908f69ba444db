#!/usr/bin/env python3
"""Builds the device-import workbook from hand-written Office Open XML.

usage: device_template.py OUT_XLSX OUT_CPP

The same bytes go to OUT_XLSX (embedded with the page files) and into OUT_CPP
as a plain byte array (the copy the template download writes). Every ZIP
member carries a fixed time stamp and fixed attributes, so each build gives
the same bytes.
"""
import io
import os
import sys
import zipfile
from xml.sax.saxutils import escape

HEADERS = ["设备名称", "设备编号 / SN", "分组", "标签", "状态", "关联商品 ID", "备注"]
WIDTHS = [26.83203125, 24.83203125, 18.83203125, 30.83203125, 14.83203125, 28.83203125, 40.83203125]
EXAMPLES = [
    ["索尼 A7M4", "CAM-0001", "相机", "全画幅，含电池", "可排期", "", "含充电器与收纳包"],
    ["佳能 RF 70-200", "LENS-0001", "镜头", "长焦，热门", "维修中", "", "检修中"],
]
RULES = [
    ("设备名称", "必填，每一行是一台实物设备"),
    ("设备编号 / SN", "必填，同店铺唯一；请按文本填写，保留前导零"),
    ("分组", "可选，输入现有或新分组名称，最多 30 字"),
    ("标签", "可选，中文/英文逗号分隔，最多 12 个，每个最多 20 字"),
    ("状态", "可排期、维修中、已停用；空白默认为可排期"),
    ("关联商品 ID", "可选，填写目标店铺已同步商品 ID；按文本填写。图片自动使用关联商品图"),
    ("备注", "可选，最多 3000 字节"),
    ("导入方式", "只新增，不覆盖同编号设备。表内重复编号或任一错误会阻止整批导入"),
    ("文件要求", "xlsx 或 xls，最大 10 MB，每次选择一个工作表、最多 5000 行设备"),
    ("公式与图片", "不执行公式，请粘贴为值；嵌入图片不导入，可关联商品或导入后单独选图"),
    ("使用步骤", "填写“设备导入”工作表，保存文件，在设备管理选择目标店铺并预览后导入"),
]
SHEETS = ["设备导入", "填写示例", "填写说明"]
LAST_ROW = 5001
TEXT_COLUMNS = "BF"  # serial numbers and item ids keep their leading zeros
FIXED_TIME = (2026, 11, 9, 18, 0, 0)
CREATED = "2026-11-09T10:00:00Z"

XML_DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
NS_MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
NS_REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


class Strings:
    """The shared-string table, in first-use order."""

    def __init__(self):
        self.items = []
        self.index = {}
        self.uses = 0

    def ref(self, text):
        self.uses += 1
        if text not in self.index:
            self.index[text] = len(self.items)
            self.items.append(text)
        return self.index[text]

    def xml(self):
        parts = [XML_DECL, f'<sst xmlns="{NS_MAIN}" count="{self.uses}" uniqueCount="{len(self.items)}">']
        for s in self.items:
            parts.append(f'<si><t xml:space="preserve">{escape(s)}</t></si>')
        parts.append("</sst>")
        return "".join(parts)


def col_letter(i):
    return "ABCDEFG"[i]


def cell(strings, ref, text, style=0):
    s = f' s="{style}"' if style else ""
    return f'<c r="{ref}"{s} t="s"><v>{strings.ref(text)}</v></c>'


def cols_xml(widths):
    return "<cols>" + "".join(
        f'<col min="{i + 1}" max="{i + 1}" width="{w}" customWidth="1"/>' for i, w in enumerate(widths)) + "</cols>"


def sheet_xml(dimension, widths, rows, tail="", selected=False):
    view = '<sheetView workbookViewId="0"' + (' tabSelected="1"' if selected else "") + "/>"
    return (XML_DECL + f'<worksheet xmlns="{NS_MAIN}" xmlns:r="{NS_REL}">'
            f'<dimension ref="{dimension}"/><sheetViews>{view}</sheetViews>'
            '<sheetFormatPr baseColWidth="10" defaultRowHeight="16"/>'
            f'{cols_xml(widths)}<sheetData>{"".join(rows)}</sheetData>{tail}</worksheet>')


def row_xml(number, cells):
    return f'<row r="{number}">{"".join(cells)}</row>'


def margins():
    return '<pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/>'


def import_sheet(strings):
    rows = [row_xml(1, [cell(strings, f"{col_letter(i)}1", h) for i, h in enumerate(HEADERS)])]
    for r in range(2, LAST_ROW + 1):
        rows.append(row_xml(r, [cell(strings, f"{c}{r}", "", 1) for c in TEXT_COLUMNS]))
    tail = (f'<autoFilter ref="A1:G{LAST_ROW}"/>' + margins() +
            f'<ignoredErrors><ignoredError sqref="A1:G{LAST_ROW}" numberStoredAsText="1"/></ignoredErrors>')
    return sheet_xml(f"A1:G{LAST_ROW}", WIDTHS, rows, tail, selected=True)


def example_sheet(strings):
    rows = [row_xml(1, [cell(strings, f"{col_letter(i)}1", h) for i, h in enumerate(HEADERS)])]
    for n, example in enumerate(EXAMPLES, start=2):
        rows.append(row_xml(n, [cell(strings, f"{col_letter(i)}{n}", v, 1 if col_letter(i) in TEXT_COLUMNS else 0)
                                for i, v in enumerate(example)]))
    tail = margins() + '<ignoredErrors><ignoredError sqref="A1:G3" numberStoredAsText="1"/></ignoredErrors>'
    return sheet_xml("A1:G3", WIDTHS, rows, tail)


def rules_sheet(strings):
    rows = [row_xml(1, [cell(strings, "A1", "字段"), cell(strings, "B1", "填写规则")])]
    for n, (field, rule) in enumerate(RULES, start=2):
        rows.append(row_xml(n, [cell(strings, f"A{n}", field), cell(strings, f"B{n}", rule)]))
    return sheet_xml(f"A1:B{len(RULES) + 1}", [24.83203125, 95.83203125], rows, margins())


def workbook_xml():
    sheets = "".join(f'<sheet name="{escape(name)}" sheetId="{i + 1}" r:id="rId{i + 1}"/>'
                     for i, name in enumerate(SHEETS))
    return (XML_DECL + f'<workbook xmlns="{NS_MAIN}" xmlns:r="{NS_REL}">'
            '<bookViews><workbookView activeTab="0"/></bookViews>'
            f'<sheets>{sheets}</sheets><definedNames>'
            f'<definedName name="_xlnm._FilterDatabase" localSheetId="0" hidden="1">'
            f"'{SHEETS[0]}'!$A$1:$G${LAST_ROW}</definedName></definedNames></workbook>")


def workbook_rels():
    rels = "".join(
        f'<Relationship Id="rId{i + 1}" Type="{NS_REL}/worksheet" Target="worksheets/sheet{i + 1}.xml"/>'
        for i in range(len(SHEETS)))
    n = len(SHEETS)
    rels += f'<Relationship Id="rId{n + 1}" Type="{NS_REL}/styles" Target="styles.xml"/>'
    rels += f'<Relationship Id="rId{n + 2}" Type="{NS_REL}/sharedStrings" Target="sharedStrings.xml"/>'
    return (XML_DECL + '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            + rels + "</Relationships>")


def styles_xml():
    # One font; two cell formats: general (0) and text (1, built-in format 49).
    return (XML_DECL + f'<styleSheet xmlns="{NS_MAIN}">'
            '<fonts count="1"><font><sz val="12"/><color theme="1"/><name val="Calibri"/><family val="2"/>'
            '<scheme val="minor"/></font></fonts>'
            '<fills count="2"><fill><patternFill patternType="none"/></fill>'
            '<fill><patternFill patternType="gray125"/></fill></fills>'
            '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>'
            '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
            '<cellXfs count="2"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>'
            '<xf numFmtId="49" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs>'
            '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>'
            '</styleSheet>')


def content_types():
    sheets = "".join(
        f'<Override PartName="/xl/worksheets/sheet{i + 1}.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
        for i in range(len(SHEETS)))
    return (XML_DECL + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="xml" ContentType="application/xml"/>'
            '<Override PartName="/xl/workbook.xml" '
            'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
            + sheets +
            '<Override PartName="/xl/styles.xml" '
            'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>'
            '<Override PartName="/xl/sharedStrings.xml" '
            'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
            '<Override PartName="/docProps/core.xml" '
            'ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>'
            '<Override PartName="/docProps/app.xml" '
            'ContentType="application/vnd.openxmlformats-officedocument.extended-properties+xml"/>'
            "</Types>")


def root_rels():
    return (XML_DECL + '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            f'<Relationship Id="rId1" Type="{NS_REL}/officeDocument" Target="xl/workbook.xml"/>'
            '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/'
            'metadata/core-properties" Target="docProps/core.xml"/>'
            f'<Relationship Id="rId3" Type="{NS_REL}/extended-properties" Target="docProps/app.xml"/>'
            "</Relationships>")


def core_props():
    return (XML_DECL + '<cp:coreProperties '
            'xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" '
            'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">'
            "<dc:title>设备导入模板</dc:title><dc:creator>Tandrel</dc:creator>"
            f'<dcterms:created xsi:type="dcterms:W3CDTF">{CREATED}</dcterms:created>'
            f'<dcterms:modified xsi:type="dcterms:W3CDTF">{CREATED}</dcterms:modified>'
            "</cp:coreProperties>")


def app_props():
    return (XML_DECL + '<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties">'
            "<Application>Tandrel</Application></Properties>")


def build():
    strings = Strings()
    sheets = [import_sheet(strings), example_sheet(strings), rules_sheet(strings)]
    parts = [("[Content_Types].xml", content_types()), ("_rels/.rels", root_rels()),
             ("docProps/core.xml", core_props()), ("docProps/app.xml", app_props()),
             ("xl/workbook.xml", workbook_xml()), ("xl/_rels/workbook.xml.rels", workbook_rels()),
             ("xl/styles.xml", styles_xml())]
    parts += [(f"xl/worksheets/sheet{i + 1}.xml", s) for i, s in enumerate(sheets)]
    parts.append(("xl/sharedStrings.xml", strings.xml()))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, text in parts:
            info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 0
            info.external_attr = 0
            z.writestr(info, text.encode("utf-8"), compresslevel=9)
    return out.getvalue()


def cpp_source(data):
    lines = ["// Generated by tools/device_template.py; do not edit.",
             '#include "rental/desktop_actions.hpp"', "", "namespace {",
             "const unsigned char kWorkbook[] = {"]
    for i in range(0, len(data), 24):
        lines.append("  " + ",".join(str(b) for b in data[i:i + 24]) + ",")
    lines += ["};", "}  // namespace", "", "namespace tandrel::rental {",
              "std::span<const unsigned char> device_template_bytes() { return std::span(kWorkbook); }",
              "}  // namespace tandrel::rental", ""]
    return "\n".join(lines)


def write_if_changed(path, data):
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: device_template.py OUT_XLSX OUT_CPP")
    data = build()
    write_if_changed(sys.argv[1], data)
    write_if_changed(sys.argv[2], cpp_source(data).encode("utf-8"))


if __name__ == "__main__":
    main()
