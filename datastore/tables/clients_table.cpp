/*
 * Keeps the list of client names in a table of one column and rebuilds it from the registry. The
 * statements that take a name bind it through BindName, which cuts it with StoredName, so adding,
 * finding and deleting agree on long names. GetClientNames falls back to the registry, the source
 * of the table, when the table cannot be read.
 */
#include "datastore/tables/clients_table.h"

#include <exception>

#include "datastore/access/one_shot_query.h"
#include "datastore/access/sql_text.h"
#include "foundation/settings/settings_reader.h"
#include "foundation/settings/shared_registry.h"
#include "platform/registry.h"

namespace ov::datastore {

using namespace dbengine;

namespace {

constexpr const char* kClientsSection = "Network Clients";

void BindName(TOVDBQuery& q, std::string_view name) {
  q.ParamByName("name").SetAsString(TClientsTableClass::StoredName(name));
}

}  // namespace

const TTableSchema& TClientsTableClass::Schema() {
  static const TTableSchema schema{
      "clients",
      512,
      {{"CLIENT_NAME", ftString, static_cast<int32_t>(kNameWidth)}},
      {{"", "CLIENT_NAME", ixPrimary | ixUnique | ixCaseInsensitive}},
  };
  // The primary index ignores case, so DESK1 and desk1 cannot both have a row.
  return schema;
}

std::string TClientsTableClass::StoredName(std::string_view name) {
  // substr stops at the end of a shorter name; of a name of 25 characters the first 20 remain.
  return std::string(name.substr(0, kNameWidth));
}

bool TClientsTableClass::ClientExists(std::string_view name) {
  TSqlText sql;
  sql.Line("SELECT COUNT(*) AS N FROM " + SqlTable(Schema().Name));
  sql.Line("WHERE LOWER(CLIENT_NAME) = LOWER(:name)");
  TOneShotQuery q(sql, [&](TOVDBQuery& p) { BindName(p, name); });
  q.Query.Open();
  const bool one = q.Query.FieldByName("N").AsInteger() == 1;
  q.Query.Close();
  return one;
}

void TClientsTableClass::AddClient(std::string_view name) {
  TSqlText sql;
  sql.Line("INSERT INTO " + SqlTable(Schema().Name));
  sql.Line("(CLIENT_NAME) VALUES (:name)");
  ExecuteOneShot(sql, [&](TOVDBQuery& p) { BindName(p, name); }, true);
}

void TClientsTableClass::DeleteClient(std::string_view name) {
  TSqlText sql;
  sql.Line("DELETE FROM " + SqlTable(Schema().Name));
  sql.Line("WHERE CLIENT_NAME = :name");
  ExecuteOneShot(sql, [&](TOVDBQuery& p) { BindName(p, name); }, true);
}

void TClientsTableClass::DeleteAllClients() {
  TSqlText sql;
  sql.Line("DELETE FROM " + SqlTable(Schema().Name));
  ExecuteOneShot(sql, {}, true);
}

void TClientsTableClass::GetClientNames(foundation::StringList& list) {
  try {
    TSqlText sql;
    sql.Line("SELECT CLIENT_NAME FROM " + SqlTable(Schema().Name));
    sql.Line("WHERE CLIENT_NAME <> ''");
    sql.Line("ORDER BY CLIENT_NAME ASC");
    TOneShotQuery q(sql, {});
    q.Query.Open();
    // Collected apart, so that a read that fails halfway adds nothing to the caller's list.
    foundation::StringList names;
    for (q.Query.First(); !q.Query.Eof(); q.Query.Next()) {
      std::string name = q.Query.FieldByName("CLIENT_NAME").AsString();
      if (!name.empty()) names.push_back(std::move(name));
    }
    q.Query.Close();
    list.insert(list.end(), names.begin(), names.end());
  } catch (const std::exception&) {
    // Names the caller had in the list before the call are dropped here too.
    list.clear();
    foundation::GetSubKeyNames(foundation::SettingsKey(kClientsSection), list);
  }
}

void TClientsTableClass::SyncFromRegistry() {
  foundation::StringList names;
  {
    // The names are read before the table is emptied, so an exception from the registry leaves the
    // old rows in place.
    platform::Registry reg;
    if (reg.OpenKey(foundation::SettingsKey(kClientsSection), true)) names = reg.GetKeyNames();
  }
  DeleteAllClients();
  // Subkeys that differ only in case, or only after the 20th character, meet the same stored name;
  // without this test the second insert would break the unique index and end the rebuild.
  for (const std::string& name : names)
    if (!ClientExists(name)) AddClient(name);
}

}  // namespace ov::datastore
