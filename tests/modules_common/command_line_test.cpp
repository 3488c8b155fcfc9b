// The command line of a module program, parsed in-process: which operation a command line
// selects, what lands in the options, which combinations are refused and with which record, and
// the texts the framework prints about itself.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line_probe.h"
#include "harness.h"

namespace {

using kr_cmdline_test::any_contains;
using kr_cmdline_test::contains;
using kr_cmdline_test::parse;
using kr_cmdline_test::ParseOutcome;
using kr_cmdline_test::ProbeModule;
using Op = KrModuleOperations;
using Args = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// Accepted command lines.

struct Accepted {
  Args args;
  Op operation;
  std::function<void(const KrModuleOptions&)> check = [](const KrModuleOptions&) {};
};

void PrintTo(const Accepted& c, std::ostream* os) {
  for (const auto& a : c.args) *os << a << ' ';
}

class AcceptedCommandLine : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedCommandLine, SelectsOperationAndStoresValues) {
  ProbeModule module;
  const ParseOutcome outcome = parse(module, GetParam().args);
  ASSERT_TRUE(outcome.accepted);
  EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front();
  EXPECT_EQ(module.options_.operation, GetParam().operation);
  EXPECT_EQ(module.options_.program_path, kr_cmdline_test::program_name);
  GetParam().check(module.options_);
}

INSTANTIATE_TEST_SUITE_P(
    OperationOptions, AcceptedCommandLine,
    ::testing::Values(
        Accepted{{"-t"}, Op::check_client},
        Accepted{{"--check-client"}, Op::check_client},
        Accepted{{"-V"}, Op::version},
        Accepted{{"-u", "a:b:c"}, Op::update_config,
                 [](const KrModuleOptions& o) { EXPECT_EQ(o.update_config, "a:b:c"); }},
        Accepted{{"-l"}, Op::list_all_resources},
        Accepted{{"--list-all-resource"}, Op::list_all_resources},
        Accepted{{"-L"}, Op::list_all_resources_with_headers},
        Accepted{{"-c"}, Op::list_headers},
        Accepted{{"-D"}, Op::is_dedup_supported},
        Accepted{{"-a"}, Op::is_archiving_supported,
                 [](const KrModuleOptions& o) { EXPECT_FALSE(o.archiving); }},
        Accepted{{"-o"}, Op::restore_parameters},
        Accepted{{"--autonomous"}, Op::autonomous, [](const KrModuleOptions& o) { EXPECT_FALSE(o.autonomous); }},
        Accepted{{"--show-backup-options"}, Op::show_backup_options},
        Accepted{{"--show-module-properties"}, Op::show_module_properties},
        Accepted{{"--verify_in_client_defined_storage"}, Op::verify_in_client_defined_storage},
        Accepted{{"--delete_from_client_defined_storage", "{\"a\":1}"}, Op::delete_from_client_defined_storage,
                 [](const KrModuleOptions& o) { EXPECT_EQ(o.client_defined_storage_json, "{\"a\":1}"); }},
        Accepted{{"-1"}, Op::backup_type_query, [](const KrModuleOptions& o) { EXPECT_EQ(o.backup_type, 1); }},
        Accepted{{"-2"}, Op::backup_type_query, [](const KrModuleOptions& o) { EXPECT_EQ(o.backup_type, 2); }},
        Accepted{{"--diff"}, Op::backup_type_query, [](const KrModuleOptions& o) { EXPECT_EQ(o.backup_type, 3); }},
        // A unique prefix of a long name is enough.
        Accepted{{"--need", "-t"}, Op::check_client, [](const KrModuleOptions& o) { EXPECT_TRUE(o.need_esign); }}));

INSTANTIATE_TEST_SUITE_P(
    ResourceOperations, AcceptedCommandLine,
    ::testing::Values(
        // Without a type option a backup is a full one; the rules do not depend on the order.
        Accepted{{"-b", "R"}, Op::backup,
                 [](const KrModuleOptions& o) {
                   EXPECT_EQ(o.resource, "R");
                   EXPECT_EQ(o.backup_type, 1);
                   EXPECT_EQ(o.compress, 1);
                   EXPECT_FALSE(o.archiving);
                 }},
        Accepted{{"-b", "R", "-1"}, Op::backup, [](const KrModuleOptions& o) { EXPECT_EQ(o.backup_type, 1); }},
        Accepted{{"-b", "R", "-3", "-s", "F"}, Op::backup,
                 [](const KrModuleOptions& o) {
                   EXPECT_EQ(o.backup_type, 3);
                   EXPECT_EQ(o.reference_snapshot, "F");
                 }},
        Accepted{{"-2", "-b", "R", "-s", "F", "-d", "/work", "-n", "N", "-m", "srv", "-T", "7", "-z", "3", "-j",
                  "-p", "4", "-G", "100", "--dgst", "-C", "aes", "-k", "/key", "-e", "a:1"},
                 Op::backup,
                 [](const KrModuleOptions& o) {
                   EXPECT_EQ(o.backup_type, 2);
                   EXPECT_EQ(o.resource, "R");
                   EXPECT_EQ(o.reference_snapshot, "F");
                   EXPECT_EQ(o.tmp_operation_directory, "/work");
                   EXPECT_EQ(o.archive_name, "N");
                   EXPECT_EQ(o.media_server, "srv");
                   EXPECT_EQ(o.task_id, "7");
                   EXPECT_EQ(o.compress, 3);
                   EXPECT_TRUE(o.local_restrictions);
                   EXPECT_EQ(o.parallelism, 4u);
                   EXPECT_EQ(o.memory_threshold, 100u);
                   EXPECT_TRUE(o.dgst);
                   EXPECT_EQ(o.crypto_algorithm, "aes");
                   EXPECT_EQ(o.key_file, "/key");
                   EXPECT_EQ(o.module_params, "a:1");
                   EXPECT_FALSE(o.autonomous);
                 }},
        // Long forms with '=' and attached short values.
        Accepted{{"--backup=R", "--compress=2", "-p8", "--tmp-operation-directory", "/w"}, Op::backup,
                 [](const KrModuleOptions& o) {
                   EXPECT_EQ(o.resource, "R");
                   EXPECT_EQ(o.compress, 2);
                   EXPECT_EQ(o.parallelism, 8u);
                   EXPECT_EQ(o.tmp_operation_directory, "/w");
                 }},
        Accepted{{"-b", "R", "-z", "0"}, Op::backup, [](const KrModuleOptions& o) { EXPECT_EQ(o.compress, 1); }},
        // The level is a signed number: a negative one is out of range like 0 and falls back to 1.
        Accepted{{"-b", "R", "-z-3"}, Op::backup, [](const KrModuleOptions& o) { EXPECT_EQ(o.compress, 1); }},
        Accepted{{"-b", "R", "-z", "9"}, Op::backup, [](const KrModuleOptions& o) { EXPECT_EQ(o.compress, 1); }},
        Accepted{{"-b", "R", "-z", "4"}, Op::backup, [](const KrModuleOptions& o) { EXPECT_EQ(o.compress, 4); }},
        Accepted{{"-b", "R", "--autonomous", "-T", "5"}, Op::backup,
                 [](const KrModuleOptions& o) {
                   EXPECT_TRUE(o.autonomous);
                   EXPECT_EQ(o.task_id, "5");
                 }},
        // -n and --client-archive write the same field; the library applies them in name order.
        Accepted{{"--client-archive", "b", "-n", "a", "-b", "R"}, Op::backup,
                 [](const KrModuleOptions& o) { EXPECT_EQ(o.archive_name, "b"); }},
        Accepted{{"-r", "42", "-d", "/w", "-f", "files", "-m", "srv", "-T", "3", "-i", "old", "-M", "x.meta"},
                 Op::restore,
                 [](const KrModuleOptions& o) {
                   EXPECT_EQ(o.record_id, "42");
                   EXPECT_EQ(o.granular_list, "files");
                   EXPECT_EQ(o.archive_to_patch, "old");
                   EXPECT_EQ(o.meta_file, "x.meta");
                   EXPECT_TRUE(o.replica_destination.empty());
                 }},
        Accepted{{"-r", "42", "--autonomous", "--dgst"}, Op::restore,
                 [](const KrModuleOptions& o) {
                   EXPECT_TRUE(o.autonomous);
                   EXPECT_FALSE(o.dgst);  // a signature is only made by a backup
                 }},
        Accepted{{"-R", "42", "-d", "/dest", "-m", "srv"}, Op::apply_replica,
                 [](const KrModuleOptions& o) {
                   EXPECT_EQ(o.record_id, "42");
                   EXPECT_EQ(o.replica_destination, "/dest");
                   EXPECT_EQ(o.tmp_operation_directory, "/dest");
                 }},
        Accepted{{"-A", "R", "-d", "/w", "-n", "N", "-j", "--dgst"}, Op::create_replica,
                 [](const KrModuleOptions& o) {
                   EXPECT_EQ(o.resource, "R");
                   EXPECT_TRUE(o.local_restrictions);
                   EXPECT_TRUE(o.dgst);
                 }},
        Accepted{{"-2", "-A", "R"}, Op::create_replica, [](const KrModuleOptions& o) { EXPECT_EQ(o.backup_type, 2); }},
        Accepted{{"--verify_in_client_defined_storage", "-T", "7", "-e", "k:v", "--sign_hash", "h", "--esign", "{}"},
                 Op::verify_in_client_defined_storage,
                 [](const KrModuleOptions& o) {
                   EXPECT_EQ(o.task_id, "7");
                   EXPECT_EQ(o.sign_hash, "h");
                   EXPECT_EQ(o.esign_json, "{}");
                 }}));

INSTANTIATE_TEST_SUITE_P(
    OptionsAcceptedWithEveryOperation, AcceptedCommandLine,
    ::testing::Values(
        Accepted{{"-t", "--dgst"}, Op::check_client, [](const KrModuleOptions& o) { EXPECT_FALSE(o.dgst); }},
        Accepted{{"-t", "--need_esign"}, Op::check_client, [](const KrModuleOptions& o) { EXPECT_TRUE(o.need_esign); }},
        Accepted{{"-V", "-C", "gost", "-k", "/k", "-i", "p", "-M", "m", "-p", "0", "-g", "e", "-G", "0",
                  "--client-archive", "c"},
                 Op::version,
                 [](const KrModuleOptions& o) {
                   EXPECT_EQ(o.crypto_algorithm, "gost");
                   EXPECT_EQ(o.granular_entities, "e");
                   EXPECT_EQ(o.parallelism, 0u);
                   EXPECT_EQ(o.archive_name, "c");
                 }},
        Accepted{{"-p", "4294967295", "-G", "4294967295", "-t"}, Op::check_client,
                 [](const KrModuleOptions& o) {
                   EXPECT_EQ(o.parallelism, 4294967295u);
                   EXPECT_EQ(o.memory_threshold, 4294967295u);
                 }}));

TEST(CommandLine, ListBackupReadsTheResourceFile) {
  const kr_test::TempDir dir;
  const std::string list = dir / "list.json";
  kr_test::write_file(list, R"([{"path":"alpha"},{"path":"beta"}])");
  ProbeModule module;
  const ParseOutcome outcome = parse(module, {"-B", list, "-d", "/w", "-n", "N", "-a"});
  ASSERT_TRUE(outcome.accepted);
  EXPECT_EQ(module.options_.operation, Op::backup_list);
  EXPECT_EQ(module.options_.resource, list);
  EXPECT_EQ(module.options_.resource_list.resources(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_TRUE(module.options_.archiving);
}

TEST(CommandLine, ArchivingModePrintsTheNoticeOnStandardOutput) {
  ProbeModule module;
  const ParseOutcome outcome = parse(module, {"-b", "R", "-a"});
  ASSERT_TRUE(outcome.accepted);
  EXPECT_TRUE(module.options_.archiving);
  EXPECT_EQ(outcome.out, std::string("Archiving mode: the module '") + kr_cmdline_test::program_name +
                             "' will delete the resource after the task is completed\n");
}

TEST(CommandLine, ArchivingNoticeComesEvenWhenALaterRuleRefuses) {
  ProbeModule module;
  const ParseOutcome outcome = parse(module, {"-b", "R", "-a", "-T", "5"});
  EXPECT_FALSE(outcome.accepted);
  EXPECT_TRUE(contains(outcome.out, "Archiving mode: the module '"));
  EXPECT_TRUE(any_contains(outcome.errors, "You must define media-server before task ID"));
}

// ---------------------------------------------------------------------------------------------
// Refused command lines.

struct Refused {
  Args args;
  std::string record;  // text of the one Error record; empty: refused without a record
};

void PrintTo(const Refused& c, std::ostream* os) {
  for (const auto& a : c.args) *os << a << ' ';
}

class RefusedCommandLine : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedCommandLine, IsRefusedWithItsRecord) {
  ProbeModule module;
  const ParseOutcome outcome = parse(module, GetParam().args);
  EXPECT_FALSE(outcome.accepted);
  if (GetParam().record.empty()) {
    EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front();
  } else {
    // The refusal's own record is the last one (a failing step may have logged its reason first).
    ASSERT_FALSE(outcome.errors.empty());
    EXPECT_TRUE(contains(outcome.errors.back(), GetParam().record)) << outcome.errors.back();
  }
  // Module parameters are only read from an accepted command line.
  EXPECT_EQ(module.custom_parameter_calls, 0);
}

INSTANTIATE_TEST_SUITE_P(
    TwoOperations, RefusedCommandLine,
    ::testing::Values(Refused{{"-V", "-t"}, ""}, Refused{{"-b", "R", "-V"}, ""}, Refused{{"-t", "-l"}, ""},
                      Refused{{"-tl"}, ""}, Refused{{"-1", "-2"}, ""}, Refused{{"-r", "X", "-1"}, ""},
                      Refused{{"-r", "X", "-R", "Y"}, ""}, Refused{{"-r", "X", "-b", "R"}, ""},
                      Refused{{"-t", "-b", "R"}, ""}, Refused{{"-t", "-A", "R"}, ""}, Refused{{"-t", "-o"}, ""},
                      Refused{{"-D", "-c"}, ""}, Refused{{"-t", "--autonomous"}, ""},
                      Refused{{"-1", "--autonomous"}, ""}, Refused{{"-A", "R", "--autonomous"}, ""},
                      Refused{{"-R", "Y", "--autonomous"}, ""}));

INSTANTIATE_TEST_SUITE_P(
    OptionWithWrongOperation, RefusedCommandLine,
    ::testing::Values(
        Refused{{"-2", "-b", "R", "-a"}, ""}, Refused{{"-1", "-a"}, ""}, Refused{{"-r", "X", "-a"}, ""},
        Refused{{"-A", "R", "-a"}, ""}, Refused{{"-t", "-d", "/w"}, ""}, Refused{{"-d", "/w"}, ""},
        Refused{{"-t", "-z", "3"}, ""}, Refused{{"-V", "-z", "1"}, ""}, Refused{{"-t", "-e", "a:1"}, ""},
        Refused{{"-t", "-j"}, ""}, Refused{{"-r", "X", "-j"}, ""}, Refused{{"-r", "X", "-n", "N"}, ""},
        Refused{{"-R", "X", "-n", "N"}, ""}, Refused{{"-t", "-s", "F"}, ""}, Refused{{"-2", "-A", "R", "-s", "F"}, ""},
        Refused{{"-r", "X", "-s", "F"}, ""}, Refused{{"-t", "-m", "srv"}, ""},
        Refused{{"-b", "R", "-s", "F"}, "Reference snapshot cannot be defined for full backup."},
        Refused{{"-1", "-b", "R", "-s", "F"}, "Reference snapshot cannot be defined for full backup."},
        Refused{{"-b", "R", "-f", "files"}, "The '-r' option must also be specified for granular restore"},
        Refused{{"-f", "files"}, "The '-r' option must also be specified for granular restore"}));

INSTANTIATE_TEST_SUITE_P(
    TaskIdMediaServerAutonomous, RefusedCommandLine,
    ::testing::Values(
        Refused{{"-b", "R", "-T", "7"}, "You must define media-server before task ID"},
        Refused{{"-r", "X", "-T", "7"}, "You must define media-server before task ID"},
        Refused{{"-t", "-T", "7"}, "Operation 1 incompatible with task ID"},
        Refused{{"-V", "-T", "7"}, "Operation 14 incompatible with task ID"},
        Refused{{"-T", "7"}, "Operation 0 incompatible with task ID"},
        Refused{{"-b", "R", "--autonomous", "-m", "srv"}, "Can't use media server with autonomous mode"},
        Refused{{"-r", "X", "-m", "srv", "--autonomous"}, "Can't use media server with autonomous mode"},
        // An empty server name passes the autonomous rule and is caught by the media-server rule.
        Refused{{"-b", "R", "--autonomous", "-m", ""}, "Can't use a media server with autonomous mode"}));

INSTANTIATE_TEST_SUITE_P(
    EmptyValues, RefusedCommandLine,
    ::testing::Values(
        Refused{{"-b", ""}, "Resource is empty"}, Refused{{"-A", ""}, "Resource is empty"},
        Refused{{"-B", ""}, std::string(kr_cmdline_test::parse_signature) + ": resource is empty"},
        Refused{{"-B", "/nonexistent/list.json"},
                std::string(kr_cmdline_test::parse_signature) + ": can't parse json file: /nonexistent/list.json"},
        Refused{{"-r", ""},
                "You must define restore object, record ID in server mode or archive file for authonomous mode"},
        Refused{{"-R", ""}, "Record ID is empty"}));

const std::string parse_error = std::string(kr_cmdline_test::parse_signature) + ": ";

INSTANTIATE_TEST_SUITE_P(
    LibraryErrors, RefusedCommandLine,
    ::testing::Values(
        Refused{{"--bogus"}, parse_error + "unrecognised option '--bogus'"},
        Refused{{"-x"}, parse_error + "unrecognised option '-x'"},
        Refused{{"-b"}, parse_error + "the required argument for option '--backup' is missing"},
        Refused{{"-V", "-V"}, parse_error + "option '--version' cannot be specified more than once"},
        Refused{{"-tt"}, parse_error + "option '--check-client' cannot be specified more than once"},
        Refused{{"--list-all", "x"}, parse_error + "option '--list-all' is ambiguous"},
        Refused{{"-p", "3x", "-t"}, parse_error + "the argument ('3x') for option '--parallelism' is invalid"},
        Refused{{"-p", "99999999999", "-t"}, parse_error + "the argument ('99999999999') for option '--parallelism' is invalid"},
        Refused{{"-b", "R", "-z", "x"}, parse_error + "the argument ('x') for option '--compress' is invalid"},
        // A superfluous word is not silently dropped.
        Refused{{"-t", "stray"}, parse_error + "too many positional options"},
        Refused{{"stray"}, parse_error + "too many positional options"},
        Refused{{"-b", "R", "extra", "-d", "/w"}, parse_error + "too many positional options"}));

// Negative numbers are refused instead of wrapping to huge unsigned values (or, for the
// compression level, being quietly taken as the default).
INSTANTIATE_TEST_SUITE_P(
    NegativeNumbers, RefusedCommandLine,
    ::testing::Values(
        Refused{{"-b", "R", "-p-1"}, parse_error + "the argument ('-1') for option '--parallelism' is invalid"},
        Refused{{"-b", "R", "--parallelism=-1"}, parse_error + "the argument ('-1') for option '--parallelism' is invalid"},
        Refused{{"-b", "R", "--parallelism=-0"}, parse_error + "the argument ('-0') for option '--parallelism' is invalid"},
        Refused{{"-t", "-G-5"}, parse_error + "the argument ('-5') for option '--memory-threshold' is invalid"},
        Refused{{"-t", "--memory-threshold=-4294967295"}, parse_error + "the argument ('-4294967295') for option '--memory-threshold' is invalid"},
        // "-1" after -p is read as the option -1, so the value is missing.
        Refused{{"-b", "R", "-p", "-1"}, parse_error + "the required argument for option '--parallelism' is missing"}));

TEST(CommandLine, WithoutArgumentsPrintsUsageAndRefuses) {
  ProbeModule module;
  const ParseOutcome outcome = parse(module, {});
  EXPECT_FALSE(outcome.accepted);
  EXPECT_TRUE(outcome.errors.empty());
  EXPECT_TRUE(contains(outcome.out, std::string("Usage: ") + kr_cmdline_test::program_name + "\n"));
  EXPECT_EQ(module.options_.program_path, kr_cmdline_test::program_name);
}

// ---------------------------------------------------------------------------------------------
// Help, usage, properties and compression names.

const std::string usage_text = std::string("Version: 7.7.7-probe\n") + "Usage: " + kr_cmdline_test::program_name +
                               "\n" +
                               "       -V (show version)\n"
                               "       -u path_to_old_config:path_to_new_config:path_to_update_config (Update "
                               "configuration file)\n"
                               "       -1 (Full backup supported? It returns 0 if yes)\n"
                               "       -2 (Incremental backup supported? It returns 0 if yes)\n"
                               "       -3 (Differential backup supported? It returns 0 if yes)\n"
                               "       -D (Is client-side deduplication supported? It returns 0 if yes\n"
                               "       -a (Does module support archiving? It returns 0 if yes\n"
                               "       -h (this message)\n"
                               "       -c (list header labels if module is not browsable)\n"
                               "       -l (list all resources at this client without headers if module is not "
                               "browsable)\n"
                               "       -L (list all resources at this client with headers if module is not "
                               "browsable)\n"
                               "       -1 [ -C crypto algorithm -k key_file ] ] -b resource -d "
                               "tmp_operation_directory  [ -m media_server -T task_id | --autonomous ]-n "
                               "archive_name [ -z compress_type ] [ -j ] [ -p parallelism ] [ -a ] (create full "
                               "backup or make archiving with -a option )\n"
                               "       -2 [ -C crypto algorithm -k key_file ] ] -b resource -d "
                               "tmp_operation_directory [ -m media_server -T task_id | --autonomous ]-n "
                               "archive_name -s reference_snapshot [ -z compress_type ] [ -j ] [ -p parallelism ] "
                               "(create incremental backup)\n"
                               "       -3 [ -C crypto algorithm -k key_file ] ] -b resource -d "
                               "tmp_operation_directory [ -m media_server -T task_id | --autonomous ]-n "
                               "archive_name -s reference_snapshot [ -z compress_type ] [ -j ] [ -p parallelism ] "
                               "(create differential backup)\n"
                               "       -r record_id [ -m media_server | --autonomous ] [ -C crypto algorithm -k "
                               "key_file ] [ -p parallelism ] -d destination_directory [ -i archive_to_patch ] "
                               "(restore record ID)\n"
                               "       -t (check the ability to run the module on this client)\n"
                               "       --show-backup-options (show supported module special backup options)\n"
                               "       --show-module-properties\n"
                               "       -o (List restore options)\n"
                               "       --autonomous (Autonomous mode supported? It returns 0 if yes)\n"
                               "compress_type: 1 - no compress, 2 - fast, 3 - optimal, 4 - best\n"
                               "       Remote replication: \n"
                               "       -A resource -B max_block_count [ -C crypto algorithm -k key_file ] -d "
                               "tmp_operation_directory -m media_server -T task_id -n archive_name [ -p "
                               "parallelism ] (create replica) \n"
                               "       -R record_id -B max_block_count [ -C crypto algorithm -k key_file ] -d "
                               "destination_resource -m media_server [ -p parallelism ] (apply remote replica)\n"
                               "probe custom usage\n";

// The option table as Boost renders it at 80 columns.
const std::string help_table =
    "Options description:\n"
    "  -h [ --help ]                         this message\n"
    "  -V [ --version ]                      show version\n"
    "  -u [ --update-config ] arg            Update configuration file. Format: \n"
    "                                        '<old config>:<new config>:<update \n"
    "                                        config>' (Old config and/or update \n"
    "                                        config may be empty. New config must \n"
    "                                        be)\n"
    "  -1 [ --full ]                         Define full backup\n"
    "  -2 [ --incr ]                         Define inc backup\n"
    "  -3 [ --diff ]                         Define diff backup\n"
    "  --autonomous                          Autonomous mode\n"
    "  --show-backup-options                 Show special backup options for \n"
    "                                        autonomous mode\n"
    "  --show-module-properties              Show module properties\n"
    "  -A [ --create-replica ] arg           Create a replica of resource\n"
    "  -a [ --is-archiving-supported ]       Is archiving supported?\n"
    "  -b [ --backup ] arg                   Backup a resource\n"
    "  -B [ --backup_list ] arg              Path to a json file containing list of \n"
    "                                        resources to backup\n"
    "  -C [ --crypto ] arg                   Crypto algorithm\n"
    "  -c [ --list-headers ]                 List headers, if module is not \n"
    "                                        browsable\n"
    "  -D [ --is-dedup-supported ]           Is deduplication supported?\n"
    "  -d [ --tmp-operation-directory ] arg  Temporary operation directory\n"
    "  -e [ --module-params ] arg            Module parameters\n"
    "  -i [ --archive-to-patch ] arg         Archive to patch\n"
    "  -j [ --local-restrictions ]           Enable local restrictions\n"
    "  -k [ --key-file ] arg                 Crypto algorithm\n"
    "  -l [ --list-all-resource ]            List all resource, if module is not \n"
    "                                        browsable\n"
    "  -L [ --list-all-resource--with-headers ] \n"
    "                                        List all resource with headers, if \n"
    "                                        module is not browsable\n"
    "  -m [ --media-server ] arg             Define media server\n"
    "  -n [ --archive-name ] arg             Define created archive name\n"
    "  -M [ --meta-file ] arg                Define meta or snapshot file name\n"
    "  -p [ --parallelism ] arg              Parallelism\n"
    "  -R [ --apply-replica ] arg            Apply replica record ID\n"
    "  -r [ --restore ] arg                  Restore record ID\n"
    "  -s [ --reference-snapshot ] arg       Reference snapshot\n"
    "  -T [ --task-id ] arg                  Task ID\n"
    "  -t [ --check-client ]                 Check whether the module can work on \n"
    "                                        the client\n"
    "  -z [ --compress ] arg                 Compress\n"
    "  -f [ --granular-list ] arg            List of files for granular restore\n"
    "  -g [ --granular-entities ] arg        List of entities for granular restore\n"
    "  --dgst                                generate signature for backup\n"
    "  -o [ --restore-parameters ]           List restore parameters\n"
    "  -G [ --memory-threshold ] arg         Allowed amount of memory\n"
    "  --delete_from_client_defined_storage arg\n"
    "                                        Delete the backup according to the json\n"
    "                                        content from client defined storage\n"
    "  --verify_in_client_defined_storage    Verify the backup according to the json\n"
    "                                        content in client defined storage\n"
    "  --need_esign                          Check if esign info is needed for \n"
    "                                        operation\n"
    "  --sign_hash arg                       Signature hash\n"
    "  --esign arg                           Signature json\n"
    "  --client-archive arg                  Archive name for client restore.\n"
    "\n";

TEST(CommandLineTexts, UsageIsPrintedLineByLine) {
  ProbeModule module;
  const kr_cmdline_test::StdoutCapture capture;
  module.usage(kr_cmdline_test::program_name);
  EXPECT_EQ(capture.text(), usage_text);
}

class HelpOption : public ::testing::TestWithParam<Args> {};

// Help wins over everything else: usage and table, no operation, no rule examined.
TEST_P(HelpOption, PrintsUsageAndTheOptionTable) {
  ProbeModule module;
  const ParseOutcome outcome = parse(module, GetParam());
  ASSERT_TRUE(outcome.accepted);
  EXPECT_EQ(module.options_.operation, Op::none);
  EXPECT_TRUE(outcome.errors.empty());
  EXPECT_EQ(outcome.out, usage_text + help_table);
  EXPECT_EQ(module.custom_parameter_calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Alone, HelpOption, ::testing::Values(Args{"-h"}, Args{"--help"}));
INSTANTIATE_TEST_SUITE_P(WithOtherOptions, HelpOption,
                         ::testing::Values(Args{"--help", "-V", "-t"}, Args{"-b", "R", "-T", "7", "-h"},
                                           Args{"-h", "-2", "-b", "R", "-a"}));

TEST(CommandLineTexts, HelpWithABadOptionIsStillALibraryError) {
  ProbeModule module;
  const ParseOutcome outcome = parse(module, {"--help", "--bogus"});
  EXPECT_FALSE(outcome.accepted);
  EXPECT_TRUE(any_contains(outcome.errors, "unrecognised option '--bogus'"));
}

TEST(CommandLineTexts, ModuleProperties) {
  KrModuleOptions options;
  options.single_data_source = true;
  options.supports_autonomous = false;
  options.supports_incremental = true;
  options.supports_differential = false;
  options.supports_dedup = true;
  options.supports_archiving = false;
  options.restriction_list_path = "/opt/korvane/etc/korvane_restriction.list.docker_volume";
  ProbeModule module(options);
  const kr_cmdline_test::StdoutCapture capture;
  module.module_properties();
  EXPECT_EQ(capture.text(),
            "Module properties:\n\n"
            "Only one data source backup operation is allowed at one time       : true\n"
            "Does the module support working in the client's autonomous mode    : false\n"
            "Does the module support incremental backup                         : true\n"
            "Does the module support differential backup                        : false\n"
            "Does this module support deduplication                             : true\n"
            "Does this module support archiving                                 : false\n"
            "Location of the restriction list                                   : "
            "/opt/korvane/etc/korvane_restriction.list.docker_volume");
}

TEST(CommandLineTexts, CompressionLevelNames) {
  ProbeModule module;
  const std::vector<std::pair<unsigned int, std::string>> table = {
      {1, "None"},
      {2, "fast"},
      {3, "optimal"},
      {4, "best"},
      {0, "Wrong or deprecated compression type: 0"},
      {5, "Wrong or deprecated compression type: 5"},
      {4294967295u, "Wrong or deprecated compression type: 4294967295"},
  };
  for (const auto& [mode, name] : table) EXPECT_EQ(module.compress_mode_str(mode), name) << mode;
}

}  // namespace
