#!/usr/bin/env python3
"""Writes the engine tests' sample corpus into a folder (samples match tests/data/avengine/definitions)."""
import gzip, io, os, subprocess, sys, tarfile, tempfile, zipfile

EICAR = rb'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
TROJAN = b'Keel Guard generated sample: trojan\n'
BACKDOOR = b'Keel Guard generated sample: backdoor\n'
ADWARE = b'padding KEELGUARD-SAMPLE-ADWARE-MARKER padding\n'
WORM = b'KGWORM-PART-ONE then some bytes then KGWORM-PART-TWO\n'


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)


def zip_bytes(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w') as z:
        for name, data, stored in members:
            info = zipfile.ZipInfo(name)
            info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return buf.getvalue()


def tar_bytes(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode='w', format=tarfile.USTAR_FORMAT) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 0
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def main(out):
    write(f'{out}/clean/readme.txt', b'nothing to see here\n' * 20)
    write(f'{out}/clean/data.bin', bytes(range(256)) * 64)
    write(f'{out}/eicar.com', EICAR)
    write(f'{out}/two.zip', zip_bytes([('sub/eicar2.txt', EICAR + b'\n' * 100, True),
                                       ('clean.txt', b'clean member\n', False),
                                       ('trojan.bin', TROJAN, True)]))
    inner2 = zip_bytes([('c/eicar.txt', EICAR, False)])
    inner = tar_bytes([('b/inner2.zip', inner2), ('b/readme.txt', b'x\n')])
    write(f'{out}/deep.tar.gz', gzip.compress(tar_bytes([('a/inner.tar', inner)]), mtime=0))
    # A password-protected zip (traditional PKWARE encryption), made by the zip tool.
    with tempfile.TemporaryDirectory(dir=out) as work:
        write(f'{work}/secret.txt', b'not really secret\n' * 10)
        subprocess.run(['zip', '-q', '-P', 'password', os.path.abspath(f'{out}/locked.zip'), 'secret.txt'],
                       cwd=work, check=True)
    with open('/bin/true', 'rb') as f:
        write(f'{out}/broken.elf', f.read()[:300])
    write(f'{out}/docs/worm.dat', WORM)
    write(f'{out}/docs/adware.txt', ADWARE)
    write(f'{out}/docs/backdoor.exe', BACKDOOR)


if __name__ == '__main__':
    main(sys.argv[1])
