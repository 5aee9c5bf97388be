# Prints one line per entry of a ZIP file as Python's zipfile reads it, after its own test.
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as archive:
    if archive.testzip() is not None:
        sys.exit("bad entry")
    for info in archive.infolist():
        print(info.filename, info.date_time, info.compress_type, info.create_system,
              hex(info.external_attr), info.extra, info.flag_bits & 0x8, info.flag_bits & 0x800,
              info.file_size)
