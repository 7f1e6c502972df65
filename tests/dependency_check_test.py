#!/usr/bin/env python3
"""The dependency check on a table of edges and on a small tree of its own."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dependency_check as dc  # noqa: E402

# (including file, included file, allowed)
EDGES = [
    # the fax engine's layers
    ("faxengine/serial/dispatcher.cpp", "faxengine/base/fx_errors.h", True),
    ("faxengine/base/fx_utils.cpp", "faxengine/serial/dispatcher.h", False),
    ("faxengine/image/ovx_file.cpp", "faxengine/serial/dispatcher.h", False),
    ("faxengine/serial/dispatcher.cpp", "faxengine/image/ovx_file.h", False),
    ("faxengine/protocol/send_fax.cpp", "faxengine/image/ovx_file.h", True),
    ("faxengine/protocol/send_fax.cpp", "faxengine/components/com_port.h", False),
    ("faxengine/components/com_port.cpp", "faxengine/protocol/fax_session.h", True),
    ("faxengine/components/com_port.cpp", "faxengine/ui/com_select_form.h", False),
    ("faxengine/ui/com_select_form.cpp", "faxengine/components/com_port.h", True),
    ("faxengine/tools/fx_make_font.cpp", "faxengine/image/mono_bitmap.h", True),
    ("faxengine/image/x.cpp", "faxengine/tools/x.h", False),
    ("faxengine/base/fx_utils.cpp", "platform/text.h", True),
    ("faxengine/base/fx_utils.cpp", "foundation/texts/definitions.h", False),
    ("faxengine/base/fx_utils.cpp", "dbengine/core/base/bitmap.h", False),
    ("faxengine/fx_top.cpp", "platform/text.h", False),  # outside the layers
    ("faxengine/misc/x.cpp", "platform/text.h", False),  # no such layer
    # the database engine core's layers; engine and storage meet
    ("dbengine/core/text/decimal.cpp", "dbengine/core/base/bitmap.h", True),
    ("dbengine/core/base/bitmap.cpp", "dbengine/core/text/decimal.h", False),
    ("dbengine/core/engine/file_objects.cpp", "dbengine/core/storage/engine_file.h", True),
    ("dbengine/core/storage/data_file.cpp", "dbengine/core/engine/engine_errors.h", True),
    ("dbengine/core/storage/data_file.cpp", "dbengine/core/tables/table_manager.h", False),
    ("dbengine/core/remote/socket.cpp", "dbengine/core/tables/table_manager.h", True),
    ("dbengine/core/tables/lock_file.cpp", "dbengine/core/remote/socket.h", False),
    ("dbengine/core/text/decimal.cpp", "faxengine/base/fx_utils.h", False),
    # the database components' layers: engine, datasets, query
    ("dbengine/components/datasets/table.cpp", "dbengine/components/engine/session.h", True),
    ("dbengine/components/query/query.cpp", "dbengine/components/datasets/table.h", True),
    ("dbengine/components/query/query.cpp", "dbengine/components/engine/database.h", True),
    ("dbengine/components/engine/session.cpp", "dbengine/components/datasets/table.h", False),
    ("dbengine/components/engine/session.cpp", "dbengine/components/query/query.h", False),
    ("dbengine/components/datasets/table.cpp", "dbengine/components/query/query.h", False),
    ("dbengine/components/engine/session.cpp", "dbengine/sql/statement_manager.h", True),
    ("dbengine/components/x.cpp", "dbengine/core/text/decimal.h", False),  # outside the layers
    ("tests/dbengine/components/engine/session_test.cpp", "dbengine/components/datasets/table.h", False),
    # the foundation's layers; modems and conversions stand side by side
    ("foundation/utils/text_utils.cpp", "foundation/texts/definitions.h", True),
    ("foundation/settings/options.cpp", "foundation/utils/device_facts.h", True),
    ("foundation/conversions/ovx_manager.cpp", "foundation/settings/global_state.h", True),
    ("foundation/modems/modem_probe.cpp", "foundation/settings/options.h", True),
    ("foundation/state/data_folder.cpp", "foundation/conversions/x.h", True),
    ("foundation/state/data_folder.cpp", "foundation/modems/x.h", True),
    ("foundation/texts/result_texts.cpp", "foundation/state/run_state.h", False),
    ("foundation/texts/x.h", "foundation/utils/x.h", False),
    ("foundation/utils/x.cpp", "foundation/settings/x.h", False),
    ("foundation/settings/x.cpp", "foundation/conversions/x.h", False),
    ("foundation/settings/x.cpp", "foundation/modems/x.h", False),
    ("foundation/conversions/x.cpp", "foundation/modems/x.h", False),
    ("foundation/modems/x.cpp", "foundation/conversions/x.h", False),
    ("foundation/conversions/x.cpp", "foundation/state/x.h", False),
    ("foundation/x.cpp", "platform/text.h", False),  # outside the layers
    ("foundation/misc/x.cpp", "platform/text.h", False),  # no such layer
    ("foundation/texts/definitions.cpp", "foundation/utils/list_utils.h", False),
    ("tests/foundation/texts/definitions_test.cpp", "foundation/utils/list_utils.h", False),
    # rows, and what their rows use in turn
    ("platform/text.cpp", "foundation/texts/definitions.h", False),
    ("foundation/texts/definitions.h", "faxengine/protocol/fax_session.h", True),
    ("foundation/state/x.cpp", "dbengine/core/text/decimal.h", True),  # through dbengine/components
    ("foundation/texts/x.cpp", "dbengine/core/text/decimal.h", True),
    ("foundation/state/x.cpp", "dbengine/server/x.h", False),
    ("foundation/state/x.cpp", "faxengine/ui/com_select_form.h", False),
    ("foundation/state/x.cpp", "foundation/ui/message_box.h", False),
    ("foundation/ui/message_box.cpp", "foundation/state/x.h", True),
    ("foundation/ui/message_box.cpp", "foundation/texts/x.h", True),
    ("foundation/ui/message_box.cpp", "faxengine/ui/com_select_form.h", True),
    ("dbengine/expr/x.cpp", "dbengine/cursor/x.h", False),
    ("dbengine/sql/x.cpp", "dbengine/cursor/x.h", True),
    ("dbengine/server/x.cpp", "dbengine/components/x.h", False),
    # the job road's layers; modem and mail stand side by side
    ("jobs/modem/x.cpp", "jobs/queue/x.h", True),
    ("jobs/mail/x.cpp", "jobs/queue/x.h", True),
    ("jobs/delivery/file_saver.cpp", "jobs/modem/x.h", True),
    ("jobs/delivery/file_saver.cpp", "jobs/mail/x.h", True),
    ("jobs/delivery/file_saver.cpp", "foundation/conversions/image_conversions.h", True),
    ("jobs/queue/x.cpp", "jobs/modem/x.h", False),
    ("jobs/queue/x.cpp", "jobs/delivery/x.h", False),
    ("jobs/modem/x.cpp", "jobs/mail/x.h", False),
    ("jobs/mail/x.cpp", "jobs/modem/x.h", False),
    ("jobs/mail/x.cpp", "jobs/delivery/x.h", False),
    ("jobs/delivery/x.cpp", "jobs/ui/x.h", False),
    ("jobs/ui/x.cpp", "jobs/delivery/x.h", True),
    ("jobs/x.cpp", "platform/text.h", False),  # outside the layers
    ("jobs/misc/x.cpp", "platform/text.h", False),  # no such layer
    ("tests/jobs/delivery/file_saver_test.cpp", "jobs/delivery/file_saver.h", True),
    ("tests/jobs/queue/x_test.cpp", "jobs/delivery/file_saver.h", False),
    ("tests/jobs/delivery/x_test.cpp", "tests/foundation/settings_store.h", True),
    ("jobs/delivery/x.cpp", "dbengine/sql/x.h", True),
    ("jobs/queue/x.cpp", "onlinefax/x.h", False),
    ("onlinefax/x.cpp", "faxengine/image/x.h", True),  # through jobs
    ("onlinefax/x.cpp", "jobs/delivery/x.h", True),
    ("archive/x.cpp", "jobs/delivery/x.h", False),
    ("ui/settings/x.cpp", "archive/x.h", True),
    ("ui/x.cpp", "sharetool/x.h", False),
    ("sharetool/x.cpp", "foundation/x.h", False),
    ("apps/ovserver3.cpp", "ui/x.h", True),
    ("somewhere/x.cpp", "platform/text.h", False),
    # tests
    ("tests/faxengine/image/ovx_file_test.cpp", "faxengine/image/ovx_file.h", True),
    ("tests/faxengine/image/ovx_file_test.cpp", "faxengine/protocol/send_fax.h", False),
    ("tests/faxengine/image/ovx_file_test.cpp", "tests/faxengine/fax_test_util.h", True),
    ("tests/faxengine/image/ovx_file_test.cpp", "tests/support/temp_dir.h", True),
    ("tests/faxengine/image/ovx_file_test.cpp", "tests/faxengine/serial/fake_device.h", False),
    ("tests/faxengine/protocol/x_test.cpp", "tests/faxengine/serial/fake_device.h", True),
    ("tests/faxengine/fax_session_harness.h", "faxengine/components/com_port.h", True),
    ("tests/faxengine/fax_session_harness.h", "faxengine/ui/com_select_form.h", False),
    ("tests/faxengine/ui/com_select_form_test.cpp", "faxengine/ui/com_select_form.h", True),
    ("tests/dbengine/core/text/x_test.cpp", "tests/dbengine/core/storage/storage_support.h", False),
    ("tests/dbengine/core/storage/x_test.cpp", "tests/faxengine/fax_test_util.h", False),
    ("tests/foundation/x_test.cpp", "tests/faxengine/fax_test_util.h", True),
    ("tests/foundation/state/x_test.cpp", "tests/foundation/settings_store.h", True),
    ("tests/foundation/state/x_test.cpp", "foundation/conversions/x.h", True),
    ("tests/foundation/settings/x_test.cpp", "foundation/state/run_state.h", False),
    ("tests/foundation/texts/x_test.cpp", "tests/foundation/state/x_support.h", False),
    ("tests/fuzz/foundation/state/run_state_fuzzer.cpp", "foundation/state/run_state.h", True),
    ("tests/fuzz/foundation/conversions/zip_files_fuzzer.cpp", "foundation/state/run_state.h", False),
    ("tests/fuzz/faxengine/image/ovx_file_fuzzer.cpp", "faxengine/image/ovx_file.h", True),
    ("tests/fuzz/faxengine/image/ovx_file_fuzzer.cpp", "tests/fuzz/fuzz_support.h", True),
    ("tests/fuzz/faxengine/image/ovx_file_fuzzer.cpp", "faxengine/protocol/send_page_data.h", False),
    ("tests/fuzz/dbengine/core/storage/data_file_fuzzer.cpp", "tests/dbengine/core/storage/storage_support.h", True),
    ("tests/fuzz/fuzz_support.cpp", "faxengine/image/ovx_file.h", False),
    ("tests/support/temp_dir.cpp", "platform/paths.h", True),
    ("tests/support/fax_pages.cpp", "faxengine/image/ovx_file.h", False),
    ("faxengine/image/ovx_file.cpp", "tests/support/temp_dir.h", False),
    ("foundation/x.cpp", "bench/x.h", False),
    ("bench/converter_bench.cpp", "tests/support/fax_pages.h", True),
    ("bench/converter_bench.cpp", "faxengine/ui/com_select_form.h", True),
]


def write_tree(root, files):
    """Writes each {path: text} below `root`, making the folders."""
    for path, text in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as f:
            f.write(text)


class Edges(unittest.TestCase):
    def test_each_edge_of_the_table(self):
        for src, dst, allowed in EDGES:
            with self.subTest(edge=src + " -> " + dst):
                why = dc.edge_error(src, dst)
                self.assertEqual(why is None, allowed, why)

    def test_use_is_transitive_and_never_upwards(self):
        self.assertIn("dbengine/core", dc.CLOSURE["foundation"])
        self.assertIn("dbengine/sql", dc.CLOSURE["jobs"])
        for row, used in dc.CLOSURE.items():
            self.assertNotIn(row, used, "a row that uses itself through others")
        self.assertFalse(any("apps" in used for used in dc.CLOSURE.values()))


class Tree(unittest.TestCase):
    def test_a_tree_with_a_forbidden_include_fails_naming_file_line_and_edge(self):
        files = {
            "faxengine/base/fx_utils.h": '#pragma once\n#include "platform/text.h"\n',
            "faxengine/image/ovx_file.cpp": ('#include "faxengine/image/ovx_file.h"\n#include <vector>\n'
                                             '// #include "faxengine/protocol/send_fax.h"\n'
                                             '#include "faxengine/protocol/send_fax.h"\n'),
            "tests/faxengine/image/ovx_file_test.cpp": '#include "ovx_file.h"\n',
            "build/x/faxengine/base/gen.cpp": '#include "faxengine/protocol/send_fax.h"\n',
            "notes.txt": '#include "faxengine/protocol/send_fax.h"\n',
        }
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, files)
            self.assertEqual(dc.check(root), [
                "faxengine/image/ovx_file.cpp:4: faxengine/image -> faxengine/protocol: "
                "faxengine/image may not use faxengine/protocol",
                'tests/faxengine/image/ovx_file_test.cpp:1: includes "ovx_file.h": '
                "includes are written from the tree root",
            ])
            run = subprocess.run([sys.executable, dc.__file__, root], capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertIn("faxengine/image/ovx_file.cpp:4:", run.stdout)
            os.remove(os.path.join(root, "faxengine/image/ovx_file.cpp"))
            os.remove(os.path.join(root, "tests/faxengine/image/ovx_file_test.cpp"))
            run = subprocess.run([sys.executable, dc.__file__, root], capture_output=True, text=True)
            self.assertEqual((run.returncode, run.stdout), (0, ""))

    def test_a_planted_include_from_the_foundation_texts_into_its_state_fails(self):
        files = {
            "foundation/texts/result_texts.cpp": ('#include "foundation/texts/result_texts.h"\n'
                                                  '#include "foundation/state/run_state.h"\n'),
            "foundation/state/run_state.cpp": ('#include "foundation/state/run_state.h"\n'
                                               '#include "foundation/texts/result_texts.h"\n'),
        }
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, files)
            self.assertEqual(dc.check(root), [
                "foundation/texts/result_texts.cpp:2: foundation/texts -> foundation/state: "
                "foundation/texts may not use foundation/state",
            ])
            run = subprocess.run([sys.executable, dc.__file__, root], capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            write_tree(root, {"foundation/texts/result_texts.cpp": '#include "foundation/texts/result_texts.h"\n'})
            run = subprocess.run([sys.executable, dc.__file__, root], capture_output=True, text=True)
            self.assertEqual((run.returncode, run.stdout), (0, ""))

    def test_a_planted_include_from_the_job_queue_into_its_delivery_fails(self):
        files = {
            "jobs/queue/fax_job_queue.cpp": ('#include "jobs/queue/fax_job_queue.h"\n'
                                             '#include "jobs/delivery/file_saver.h"\n'),
            "jobs/delivery/file_saver.cpp": ('#include "jobs/delivery/file_saver.h"\n'
                                             '#include "jobs/queue/fax_job_queue.h"\n'),
            "tests/jobs/delivery/file_saver_test.cpp": '#include "jobs/delivery/file_saver.h"\n',
        }
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, files)
            self.assertEqual(dc.check(root), [
                "jobs/queue/fax_job_queue.cpp:2: jobs/queue -> jobs/delivery: "
                "jobs/queue may not use jobs/delivery",
            ])
            write_tree(root, {"jobs/queue/fax_job_queue.cpp": '#include "jobs/queue/fax_job_queue.h"\n'})
            run = subprocess.run([sys.executable, dc.__file__, root], capture_output=True, text=True)
            self.assertEqual((run.returncode, run.stdout), (0, ""))


if __name__ == "__main__":
    unittest.main()
