#!/usr/bin/python3
"""The resources, imports and header of the two Windows launchers, read back from the
assembled files with pefile (Debian's python3-pefile): icon images and group, every version
string, the manifest, no import beyond the KnownDLLs, and an image header without a COFF
symbol table.

  resources_test.py <app folders>
"""
import os
import struct
import sys
import unittest
import xml.etree.ElementTree as ET

import pefile

APPS = os.path.abspath(sys.argv[1])
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
PRODUCTS = {  # key: display name, camel name, launcher version
    "orvellaplus": ("Orvella+", "OrvellaPlus", "126"),
    "stavrixplus": ("Stavrix+", "StavrixPlus", "30"),
}
# The KnownDLLs of Windows 10 and 11 (x64): the values under HKLM\SYSTEM\CurrentControlSet\
# Control\Session Manager\KnownDLLs of a fresh installation (the processor emulation entries
# left out), and ntdll.dll, which the system maps into every process before any import is
# looked up. The loader takes these from System32 wherever the program is; any other DLL an
# import names is looked for in the program's folder first, where one could be planted.
KNOWN_DLLS = {"advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll", "gdi32.dll",
              "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll",
              "nsi.dll", "ole32.dll", "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll", "setupapi.dll",
              "shcore.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "wldap32.dll", "ws2_32.dll", "ntdll.dll"}
SUPPORTED_OS = {
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
}


def resources(pe):
    """{(type, name or id): {language: bytes}}"""
    out = {}
    for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for n in t.directory.entries:
            name = str(n.name) if n.name is not None else n.id
            for lang in n.directory.entries:
                d = lang.data.struct
                out.setdefault((t.id, name), {})[lang.id] = pe.get_data(d.OffsetToData, d.Size)
    return out


def local(tag):
    return tag.rsplit("}", 1)[-1]


class Resources(unittest.TestCase):
    maxDiff = None

    def each(self):
        for key, (display, camel, version) in PRODUCTS.items():
            path = os.path.join(APPS, key, "Start %s.exe" % camel)
            with self.subTest(key=key):
                yield pefile.PE(path), display, camel, version

    def test_icon_images_and_group(self):
        for pe, *_ in self.each():
            res = resources(pe)
            group = res[(RT_GROUP_ICON, "APP")][1033]
            reserved, kind, count = struct.unpack_from("<HHH", group)
            self.assertEqual((reserved, kind), (0, 1))
            sizes, ids = [], []
            for i in range(count):
                w, h, _, _, _, bits, _, rid = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
                sizes.append((w or 256, h or 256))
                self.assertEqual(bits, 32)
                ids.append(rid)
            self.assertEqual(sorted(sizes), [(16, 16), (32, 32), (48, 48), (256, 256)])
            self.assertIn(1, ids)
            for rid in ids:
                self.assertIn(1033, res[(RT_ICON, rid)], "the icon image %d" % rid)

    def test_version_block(self):
        for pe, display, camel, version in self.each():
            fixed = pe.VS_FIXEDFILEINFO[0]
            self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), (int(version) << 16, 0))
            self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), (int(version) << 16, 0))
            self.assertEqual((fixed.FileFlags, fixed.FileOS, fixed.FileType), (0, 0x40004, 1))
            self.assertIn(1033, resources(pe)[(RT_VERSION, 1)])
            tables = [t for fi in pe.FileInfo[0] if fi.Key == b"StringFileInfo" for t in fi.StringTable]
            self.assertEqual([t.LangID for t in tables], [b"040904B0"])
            self.assertEqual({k.decode(): v.decode() for k, v in tables[0].entries.items()}, {
                "CompanyName": "Kelvaro", "FileDescription": display, "FileVersion": version,
                "InternalName": camel, "OriginalFilename": "Start %s.exe" % camel, "ProductName": display,
                "ProductVersion": version})

    def test_manifest(self):
        for pe, display, camel, version in self.each():
            text = resources(pe)[(RT_MANIFEST, 1)][1033]
            self.assertTrue(text.startswith(b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'))
            root = ET.fromstring(text)
            self.assertEqual((local(root.tag), root.get("manifestVersion")), ("assembly", "1.0"))
            found = {}
            for e in root.iter():
                found.setdefault(local(e.tag), []).append(e)
            ident = found["assemblyIdentity"][0]
            self.assertEqual((ident.get("type"), ident.get("name"), ident.get("version"),
                              ident.get("processorArchitecture")),
                             ("win32", camel + ".Launcher", version + ".0.0.0", "*"))
            self.assertEqual(found["description"][0].text, display)
            self.assertEqual({e.get("Id") for e in found["supportedOS"]}, SUPPORTED_OS)
            self.assertEqual(found["dpiAware"][0].text, "true")
            self.assertEqual(found["dpiAwareness"][0].text, "permonitorv2,system")
            self.assertEqual(found["longPathAware"][0].text, "true")
            level = found["requestedExecutionLevel"][0]
            self.assertEqual((level.get("level"), level.get("uiAccess")), ("asInvoker", "false"))
            common = found["assemblyIdentity"][1]
            self.assertEqual({k: common.get(k) for k in ("type", "name", "version", "processorArchitecture",
                                                          "publicKeyToken", "language")},
                             {"type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
                              "processorArchitecture": "*", "publicKeyToken": "6595b64144ccf1df", "language": "*"})

    def test_gui_program_needing_only_system_dlls(self):
        for pe, *_ in self.each():
            self.assertEqual(pe.OPTIONAL_HEADER.Subsystem, 2, "the Windows GUI subsystem")
            # Any other system DLL is delay-loaded from System32.
            imports = {e.dll.decode().lower() for e in pe.DIRECTORY_ENTRY_IMPORT}
            self.assertEqual(imports - KNOWN_DLLS, set(), "imported, though no KnownDLL")
        for key in PRODUCTS:
            dlls = [n for n in os.listdir(os.path.join(APPS, key)) if n.lower().endswith(".dll")]
            self.assertEqual(dlls, [], "no DLL beside the program")

    def test_header_without_symbol_table(self):
        found = {}
        for pe, _, camel, _ in self.each():
            header = pe.FILE_HEADER
            # A name longer than 8 bytes reads "/<offset>" into a string table after the image.
            long_names = [s.Name.rstrip(b"\0").decode() for s in pe.sections if s.Name.startswith(b"/")]
            found[camel] = {"symbol table": header.PointerToSymbolTable, "symbols": header.NumberOfSymbols,
                            "long section names": long_names, "after the image": pe.get_overlay_data_start_offset()}
        self.assertEqual(found, {camel: {"symbol table": 0, "symbols": 0, "long section names": [], "after the image": None}
                                 for _, camel, _ in PRODUCTS.values()})


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
