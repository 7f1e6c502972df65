# Unpacks the server's 416-byte log records (a file of them back to back)
# with struct, independently of the server's own code, and prints one line
# per record: category|message|user|request code|request name|session ID.
import struct
import sys

RECORD = struct.Struct("<dBB256pqq61p?31pH31pII")
assert RECORD.size == 416

data = open(sys.argv[1], "rb").read()
for at in range(0, len(data), RECORD.size):
    (when, kind, category, message, server, client, address, encrypted, user, code, name, thread,
     session) = RECORD.unpack_from(data, at)
    print("|".join([str(category), message.decode("latin-1"), user.decode("latin-1"), str(code),
                    name.decode("latin-1"), str(session)]))
