// The administration requests, one row of the request table each. Items are
// read and written in the order in which they travel: texts, n-byte blocks
// (little-endian integers, 8-byte float date-times) and lists (a 4-byte
// count, then the texts). A block longer than its field is refused (15002),
// never written past the field. Every change of the configuration is
// written before it takes effect; a failed write is the request's error.
#include <algorithm>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/server/admin_thread.h"
#include "platform/text.h"

namespace ov::dbengine::server {

namespace {

// Clients from this version send and read a user's maximum connections.
constexpr int64_t kUserMaxConnectionsFrom = 40900;
constexpr uint16_t kDefaultUserMaxConnections = 100;
// A connection time-out below this many seconds is raised to it.
constexpr uint16_t kMinConnectionTimeout = 60;

// Each group follows one pattern: the first code is for an unusable name, the second for one that
// is not found, the third for one that is already there. For users these are 11290, 11291 and
// 11292.
constexpr uint16_t kErrorUserName = 11290, kErrorNoUser = 11291, kErrorDuplicateUser = 11292;
constexpr uint16_t kErrorDatabaseName = 11293, kErrorNoDatabase = 11294, kErrorDuplicateDatabase = 11295;
constexpr uint16_t kErrorDatabaseUserName = 11296, kErrorNoDatabaseUser = 11297, kErrorDuplicateDatabaseUser = 11298;
constexpr uint16_t kErrorProcedureName = 11299, kErrorNoProcedure = 11300, kErrorDuplicateProcedure = 11301;
constexpr uint16_t kErrorProcedureUserName = 11302, kErrorNoProcedureUser = 11303;
constexpr uint16_t kErrorDuplicateProcedureUser = 11304;
constexpr uint16_t kErrorEventName = 11305, kErrorNoEvent = 11306, kErrorDuplicateEvent = 11307;

// Names that stand for the engine's own databases.
bool ReservedDatabaseName(const std::string& name) {
  return platform::SameTextCp1252(name, "Memory") || platform::SameTextCp1252(name, "Remote_Query");
}

}  // namespace

// Callers name only the parts that matter to the error; those in between are passed as {} and
// reach the context as empty strings. The cases count on not coming back from here, since they
// would otherwise go on to send their success reply. ExecuteRequest turns the exception into the
// error reply.
void TOVDBAdminThread::Raise(uint16_t code, const std::string& user, const std::string& database,
                             const std::string& procedure, const std::string& event) {
  TOVDBErrorContext context;
  context.UserName = user;
  context.DatabaseName = database;
  context.ProcedureName = procedure;
  context.EventName = event;
  context.RemoteAddress = server_.Settings().ServerAdminAddress;
  engine_.RaiseError(code, context);
}

// The reply frame that other cases repeat by hand: the code first, then BeginReply, the items and
// FinishReply. An empty list is still a full reply, with a count of 0.
void TOVDBAdminThread::ReplyList(const std::vector<std::string>& list) {
  SetReplyCode(0);
  BeginReply();
  reply_.PutStringList(list);
  FinishReply();
}

// False means that no group knows the code, which ExecuteRequest answers as an invalid request.
// The groups are tried in turn, and || stops at the first that gives true. This works because a
// group that declines leaves the items unread for the next one: UserRequest, for one, goes
// straight to its default label before any GetString.
bool TOVDBAdminThread::ExecuteAdminRequest(uint16_t code, TOVDBAdminSession* session) {
  if (code == REQUEST_SESSIONPARAMS) {
    EmptyReply();  // admin sessions keep no session parameters
    return true;
  }
  return UserRequest(code) || DatabaseRequest(code, session) || ProcedureRequest(code, session) ||
         EventRequest(code) || ServerRequest(code) || SessionRequest(code);
}

// ---- Users: 850 to 890 ---------------------------------------------------------------

bool TOVDBAdminThread::UserRequest(uint16_t code) {
  // There are two ways out, here and in the database, procedure, event and server groups: a case
  // that builds its own reply returns true at once, and a case with nothing to tell breaks out to
  // the shared EmptyReply. A new case must take just one of them, or the request is answered twice
  // or not at all.
  TOVDBServerConfiguration& config = server_.Configuration();
  switch (code) {
    case REQUEST_GETUSERNAMES: {
      std::vector<std::string> names;
      config.GetUserNames(names);
      ReplyList(names);
      return true;
    }
    case REQUEST_ADDUSER:
    case REQUEST_MODIFYUSER: {
      const std::string name = GetString();
      std::string password = GetString();
      const std::string description = GetString();
      const bool administrator = GetValue<uint8_t>() != 0;
      // A client of version 40899 gets 100 without a read; for 40900 two bytes are taken from the
      // request. Reading them for an older client would ask for an item that its request does not
      // hold.
      const uint16_t maxConnections =
          clientVersion_.load() >= kUserMaxConnectionsFrom ? GetValue<uint16_t>() : kDefaultUserMaxConnections;
      bool done;
      if (code == REQUEST_ADDUSER) {
        // Only adding tests for an empty name. On a modify it goes to ModifyUser like any other,
        // and a false from there is reported as 11291.
        if (name.empty()) Raise(kErrorUserName);
        done = config.AddUser(name, password, maxConnections, administrator, description);
      } else {
        done = config.ModifyUser(name, password, maxConnections, administrator, description);
      }
      // Overwritten before done is looked at, since Raise would leave the case without coming back
      // here.
      std::fill(password.begin(), password.end(), '\0');
      // The same false has two meanings: on add the name is taken, on modify there is no such
      // user.
      if (!done) Raise(code == REQUEST_ADDUSER ? kErrorDuplicateUser : kErrorNoUser, name);
      break;
    }
    case REQUEST_DELETEUSER: {
      const std::string name = GetString();
      if (!config.DeleteUser(name)) Raise(kErrorNoUser, name);
      break;
    }
    case REQUEST_GETUSER: {
      const std::string name = GetString();
      // An administrator holds every right already, this one included.
      std::string password, description;
      bool administrator = false;
      uint16_t maxConnections = 0;
      if (!config.GetUser(name, password, description, administrator, maxConnections)) Raise(kErrorNoUser, name);
      SetReplyCode(0);
      BeginReply();
      PutString(password);
      // Must stay after PutString, which still needs the text.
      std::fill(password.begin(), password.end(), '\0');
      PutString(description);
      PutValue<uint8_t>(administrator ? 1 : 0);
      // The counterpart of the read in REQUEST_ADDUSER, again from 40900 on. As the last item it
      // can be left out without moving the others.
      if (clientVersion_.load() >= kUserMaxConnectionsFrom) PutValue<uint16_t>(maxConnections);
      FinishReply();
      return true;
    }
    default:
      return false;
  }
  EmptyReply();
  return true;
}

// ---- Databases and their users: 900 to 990 -------------------------------------------

bool TOVDBAdminThread::DatabaseRequest(uint16_t code, TOVDBAdminSession* session) {
  TOVDBServerConfiguration& config = server_.Configuration();
  // Tells a missing database from a missing user. The database-user calls below give one plain
  // false, which is reported as a user error (11297 or 11298), so the database has to be tested
  // first for 11294 to come out. The two texts are fetched only because GetDatabase asks for them.
  const auto mustExist = [&](const std::string& database) {
    std::string description, directory;
    if (!config.GetDatabase(database, description, directory)) Raise(kErrorNoDatabase, {}, database);
  };
  switch (code) {
    case REQUEST_GETDBNAMES: {
      std::vector<std::string> names;
      config.GetDatabaseNames(session->UserName(), false, names);
      ReplyList(names);
      return true;
    }
    case REQUEST_ADDDB:
    case REQUEST_MODIFYDB: {
      const std::string name = GetString();
      const std::string description = GetString();
      const std::string directory = GetString();
      // Splits one false into two errors. When the configuration sets it, the reply is 11293; when
      // it stays false, the name itself was the trouble, 11295 on add and 11294 on modify.
      bool directoryFailed = false;
      if (code == REQUEST_ADDDB) {
        // Only a new database is held to the reserved names.
        if (name.empty() || ReservedDatabaseName(name)) Raise(kErrorDatabaseName);
        if (!config.AddDatabase(name, description, directory, directoryFailed))
          Raise(directoryFailed ? kErrorDatabaseName : kErrorDuplicateDatabase, {}, name);
      } else if (!config.ModifyDatabase(name, description, directory, directoryFailed)) {
        Raise(directoryFailed ? kErrorDatabaseName : kErrorNoDatabase, {}, name);
      }
      break;
    }
    case REQUEST_DELETEDB: {
      const std::string name = GetString();
      if (!config.DeleteDatabase(name)) Raise(kErrorNoDatabase, {}, name);
      break;
    }
    case REQUEST_GETDB: {
      const std::string name = GetString();
      std::string description, directory;
      if (!config.GetDatabase(name, description, directory)) Raise(kErrorNoDatabase, {}, name);
      SetReplyCode(0);
      BeginReply();
      PutString(description);
      PutString(directory);
      FinishReply();
      return true;
    }
    case REQUEST_GETDBUSERNAMES: {
      const std::string name = GetString();
      std::vector<std::string> names;
      if (!config.GetDatabaseUserNames(name, names)) Raise(kErrorNoDatabase, {}, name);
      ReplyList(names);
      return true;
    }
    case REQUEST_ADDDBUSER:
    case REQUEST_MODIFYDBUSER: {
      const std::string database = GetString();
      const std::string user = GetString();
      const uint32_t rights = GetValue<uint32_t>();
      if (code == REQUEST_ADDDBUSER) {
        // Comes before the database test, so an empty user name in an unknown database gives 11296
        // and not 11294.
        if (user.empty()) Raise(kErrorDatabaseUserName);
        mustExist(database);
        if (!config.AddDatabaseUser(database, user, rights)) Raise(kErrorDuplicateDatabaseUser, user, database);
      } else {
        mustExist(database);
        if (!config.ModifyDatabaseUser(database, user, rights)) Raise(kErrorNoDatabaseUser, user, database);
      }
      break;
    }
    case REQUEST_DELETEDBUSER: {
      const std::string database = GetString();
      const std::string user = GetString();
      mustExist(database);
      if (!config.DeleteDatabaseUser(database, user)) Raise(kErrorNoDatabaseUser, user, database);
      break;
    }
    case REQUEST_GETDBUSER: {
      const std::string database = GetString();
      const std::string user = GetString();
      mustExist(database);
      uint32_t rights = 0;
      if (!config.GetDatabaseUserRights(database, user, rights)) Raise(kErrorNoDatabaseUser, user, database);
      ReplyValue<uint32_t>(rights);
      return true;
    }
    default:
      return false;
  }
  EmptyReply();
  return true;
}

// ---- Procedures and their users: 901 to 991 ------------------------------------------

bool TOVDBAdminThread::ProcedureRequest(uint16_t code, TOVDBAdminSession* session) {
  TOVDBServerConfiguration& config = server_.Configuration();
  // The same split as for databases: without it, a false from AddProcedureUser for an unknown
  // procedure would be reported as a duplicate user, 11304, instead of 11300. The procedure is the
  // fourth argument of Raise, hence the two empty ones before it.
  const auto mustExist = [&](const std::string& procedure) {
    std::string description;
    if (!config.GetProcedure(procedure, description)) Raise(kErrorNoProcedure, {}, {}, procedure);
  };
  switch (code) {
    case REQUEST_GETPROCNAMES: {
      std::vector<std::string> names;
      config.GetProcedureNames(session->UserName(), true, names);
      ReplyList(names);
      return true;
    }
    case REQUEST_ADDPROC:
    case REQUEST_MODIFYPROC: {
      const std::string name = GetString();
      const std::string description = GetString();
      if (code == REQUEST_ADDPROC) {
        if (name.empty()) Raise(kErrorProcedureName);
        if (!config.AddProcedure(name, description)) Raise(kErrorDuplicateProcedure, {}, {}, name);
      } else if (!config.ModifyProcedure(name, description)) {
        Raise(kErrorNoProcedure, {}, {}, name);
      }
      break;
    }
    case REQUEST_DELETEPROC: {
      const std::string name = GetString();
      if (!config.DeleteProcedure(name)) Raise(kErrorNoProcedure, {}, {}, name);
      break;
    }
    case REQUEST_GETPROC: {
      const std::string name = GetString();
      std::string description;
      if (!config.GetProcedure(name, description)) Raise(kErrorNoProcedure, {}, {}, name);
      SetReplyCode(0);
      BeginReply();
      PutString(description);
      FinishReply();
      return true;
    }
    case REQUEST_GETPROCUSERNAMES: {
      const std::string name = GetString();
      std::vector<std::string> names;
      // This false already stands for a missing procedure, so mustExist is not called first.
      if (!config.GetProcedureUserNames(name, names)) Raise(kErrorNoProcedure, {}, {}, name);
      ReplyList(names);
      return true;
    }
    case REQUEST_ADDPROCUSER:
    case REQUEST_MODIFYPROCUSER: {
      const std::string procedure = GetString();
      const std::string user = GetString();
      const uint32_t rights = GetValue<uint32_t>();
      if (code == REQUEST_ADDPROCUSER) {
        if (user.empty()) Raise(kErrorProcedureUserName);
        mustExist(procedure);
        if (!config.AddProcedureUser(procedure, user, rights))
          Raise(kErrorDuplicateProcedureUser, user, {}, procedure);
      } else {
        mustExist(procedure);
        if (!config.ModifyProcedureUser(procedure, user, rights)) Raise(kErrorNoProcedureUser, user, {}, procedure);
      }
      break;
    }
    case REQUEST_DELETEPROCUSER: {
      const std::string procedure = GetString();
      const std::string user = GetString();
      mustExist(procedure);
      if (!config.DeleteProcedureUser(procedure, user)) Raise(kErrorNoProcedureUser, user, {}, procedure);
      break;
    }
    case REQUEST_GETPROCUSER: {
      const std::string procedure = GetString();
      const std::string user = GetString();
      mustExist(procedure);
      uint32_t rights = 0;
      // The procedure is known to exist by now, so a false can be put down to the user.
      if (!config.GetProcedureUserRights(procedure, user, rights)) Raise(kErrorNoProcedureUser, user, {}, procedure);
      ReplyValue<uint32_t>(rights);
      return true;
    }
    default:
      return false;
  }
  EmptyReply();
  return true;
}

// ---- Scheduled events: 1000 to 1040 --------------------------------------------------

bool TOVDBAdminThread::EventRequest(uint16_t code) {
  TOVDBServerConfiguration& config = server_.Configuration();
  // Reads the schedule in the order in which it travels, and REQUEST_GETEVENT writes the same
  // fields in the same order. A field added, moved or widened here has to change there too, or the
  // fields after it are taken from the wrong bytes. The values are not checked at this point.
  const auto getSchedule = [this] {
    TOVDBEventSchedule s;
    s.Kind = GetValue<uint8_t>();
    s.StartDate = GetValue<double>();
    s.EndDate = GetValue<double>();
    s.StartTime = GetValue<double>();
    s.EndTime = GetValue<double>();
    s.Interval = GetValue<uint16_t>();
    // Days and months are raw byte blocks. Passing the array's own size gives GetBuffer the limit
    // of the field, and the limit follows if the array's type changes.
    GetBuffer(s.DaysOfWeek.data(), static_cast<uint32_t>(s.DaysOfWeek.size()));
    s.DayOfMonth = GetValue<uint8_t>();
    s.Weekday = GetValue<uint8_t>();
    GetBuffer(s.Months.data(), static_cast<uint32_t>(s.Months.size()));
    return s;
  };
  switch (code) {
    case REQUEST_GETEVENTNAMES: {
      std::vector<std::string> names;
      config.GetEventNames(names);
      ReplyList(names);
      return true;
    }
    case REQUEST_ADDEVENT:
    case REQUEST_MODIFYEVENT: {
      const std::string name = GetString();
      const std::string description = GetString();
      const TOVDBEventSchedule schedule = getSchedule();
      if (code == REQUEST_ADDEVENT) {
        if (name.empty()) Raise(kErrorEventName);
        if (!config.AddEvent(name, description, schedule)) Raise(kErrorDuplicateEvent, {}, {}, {}, name);
      } else if (!config.ModifyEvent(name, description, schedule)) {
        Raise(kErrorNoEvent, {}, {}, {}, name);
      }
      break;
    }
    case REQUEST_DELETEEVENT: {
      const std::string name = GetString();
      if (!config.DeleteEvent(name)) Raise(kErrorNoEvent, {}, {}, {}, name);
      break;
    }
    case REQUEST_GETEVENT: {
      const std::string name = GetString();
      std::string description;
      TOVDBEventSchedule s;
      TDateTime lastRun = 0;
      // GetEvent gives the running state as well, but the reply has no item for it.
      bool running = false;
      if (!config.GetEvent(name, description, s, lastRun, running)) Raise(kErrorNoEvent, {}, {}, {}, name);
      SetReplyCode(0);
      BeginReply();
      PutString(description);
      PutValue<uint8_t>(s.Kind);
      PutValue<double>(s.StartDate);
      PutValue<double>(s.EndDate);
      PutValue<double>(s.StartTime);
      PutValue<double>(s.EndTime);
      PutValue<uint16_t>(s.Interval);
      PutBuffer(s.DaysOfWeek.data(), static_cast<uint32_t>(s.DaysOfWeek.size()));
      PutValue<uint8_t>(s.DayOfMonth);
      PutValue<uint8_t>(s.Weekday);
      PutBuffer(s.Months.data(), static_cast<uint32_t>(s.Months.size()));
      // Sent but not received: it stands behind the schedule and has no place in the add and
      // modify requests.
      PutValue<double>(lastRun);
      FinishReply();
      return true;
    }
    default:
      return false;
  }
  EmptyReply();
  return true;
}

// ---- Settings, log and the server: 1050 to 1180, 1240, 1250 --------------------------

bool TOVDBAdminThread::ServerRequest(uint16_t code) {
  TOVDBServerConfiguration& config = server_.Configuration();
  // Two sources of settings meet here. These, held by the server, give the addresses and ports
  // that the requests below report; the configuration's own settings are what REQUEST_MODIFYCONFIG
  // replaces and REQUEST_GETCONFIG returns.
  const TOVDBServerSettings& settings = server_.Settings();
  switch (code) {
    case REQUEST_MODIFYCONFIG: {
      // The request carries the whole set and not single fields, so a client that wants to change
      // one value has to send them all. The reply to REQUEST_GETCONFIG has the same order.
      TOVDBConfigSettings s;
      s.DenyLogins = GetValue<uint8_t>() != 0;
      s.MaxConnections = GetValue<uint16_t>();
      // 10 becomes 60 and 300 stays; 0 becomes 60 too, so a client cannot use it to turn the
      // time-out off. Both arguments are uint16_t because std::max takes a single type for the
      // two.
      s.ConnectionTimeout = std::max(GetValue<uint16_t>(), kMinConnectionTimeout);
      s.DeadSessionInterval = GetValue<uint16_t>();
      s.DeadSessionExpiry = GetValue<uint16_t>();
      s.MaxDeadSessions = GetValue<uint16_t>();
      s.TempDirectory = GetString();
      request_.GetStringList(s.AllowedAddresses);
      request_.GetStringList(s.BlockedAddresses);
      // Has to come first: if it throws because the write failed, the next line is not reached and
      // the server keeps the interval it was running with.
      config.SetSettings(s);
      server_.SetDeadSessionInterval(s.DeadSessionInterval);
      break;
    }
    case REQUEST_GETCONFIG: {
      // Taken once into a local, so the items of the reply all come from one call and not from
      // settings that may change between them.
      const TOVDBConfigSettings s = config.GetSettings();
      SetReplyCode(0);
      BeginReply();
      PutValue<uint8_t>(s.DenyLogins ? 1 : 0);
      PutValue<uint16_t>(s.MaxConnections);
      PutValue<uint16_t>(s.ConnectionTimeout);
      PutValue<uint16_t>(s.DeadSessionInterval);
      PutValue<uint16_t>(s.DeadSessionExpiry);
      PutValue<uint16_t>(s.MaxDeadSessions);
      PutString(s.TempDirectory);
      reply_.PutStringList(s.AllowedAddresses);
      reply_.PutStringList(s.BlockedAddresses);
      FinishReply();
      return true;
    }
    case REQUEST_GETLOGCOUNT:
      ReplyValue<int32_t>(server_.GetLogCount());
      return true;
    case REQUEST_GETLOGRECORD: {
      const TOVDBServerLogRecord record = server_.GetLogRecord(GetValue<int32_t>());
      SetReplyCode(0);
      BeginReply();
      // The record travels as one block of its own bytes, so its layout is part of what the client
      // relies on.
      PutBuffer(record.data(), static_cast<uint32_t>(record.size()));
      FinishReply();
      return true;
    }
    case REQUEST_GETMAINADDRESS:
    case REQUEST_GETADMINADDRESS:
      SetReplyCode(0);
      BeginReply();
      PutString(code == REQUEST_GETMAINADDRESS ? settings.ServerMainAddress : settings.ServerAdminAddress);
      FinishReply();
      return true;
    case REQUEST_STARTSERVER:
      server_.StartMainServer();  // nothing, and no log, while it runs
      break;
    case REQUEST_STOPSERVER:
      server_.StopMainServer();
      break;
    case REQUEST_GETUPTIME:
      ReplyValue<int64_t>(server_.GetUpTime());
      return true;
    case REQUEST_GETMEMORYUSAGE:
      ReplyValue<double>(0.0);
      return true;
    // A port set to 5000 is reported as 5000 without asking the listener; one set to 0 and opened
    // on 49152 is reported as 49152.
    case REQUEST_GETMAINPORT:
    case REQUEST_GETADMINPORT: {
      // With port 0 in the settings, the port the listener was given.
      const uint16_t port = code == REQUEST_GETMAINPORT
                                ? (settings.ServerMainPort != 0 ? settings.ServerMainPort : server_.MainPort())
                                : (settings.ServerAdminPort != 0 ? settings.ServerAdminPort : server_.AdminPort());
      ReplyValue<int32_t>(port);
      return true;
    }
    default:
      // Codes that this switch does not name get one more try; a false from there sends the code
      // on to SessionRequest.
      return ServerFactRequest(code);
  }
  EmptyReply();
  return true;
}

// ---- Main-port sessions: 1190 to 1230 ------------------------------------------------

bool TOVDBAdminThread::SessionRequest(uint16_t code) {
  switch (code) {
    case REQUEST_GETSESSIONS:
    case REQUEST_GETCONNECTEDSESSIONS:
      ReplyValue<int32_t>(code == REQUEST_GETSESSIONS ? server_.GetSessionCount() : server_.GetConnectedSessionCount());
      return true;
    case REQUEST_GETSESSIONINFO: {
      TOVDBSessionInfo info;
      // A session that is not found is no error. The reply code is still 0 and the reply holds a
      // single 0 byte, so the client has to look at the flag before it reads on; after a 1 the
      // seven items follow.
      const bool found = server_.GetSessionInfo(GetValue<int32_t>(), info);
      SetReplyCode(0);
      BeginReply();
      PutValue<uint8_t>(found ? 1 : 0);
      if (found) {
        PutValue<uint32_t>(info.SessionID);
        PutValue<double>(info.Created);
        PutValue<double>(info.LastChange);
        PutString(info.UserName);
        PutString(info.Address);
        PutValue<uint8_t>(info.Encrypted ? 1 : 0);
        PutString(info.LastAddress);
      }
      FinishReply();
      return true;
    }
    case REQUEST_DISCONNECTSESSION:
    case REQUEST_REMOVESESSION: {
      // Both calls work by session ID, not by the four-byte signed value that
      // REQUEST_GETSESSIONINFO takes. A false from them is again a 0 byte under reply code 0, not
      // an error.
      const uint32_t id = GetValue<uint32_t>();
      const bool found =
          code == REQUEST_DISCONNECTSESSION ? server_.DisconnectServerSession(id) : server_.RemoveServerSession(id);
      ReplyValue<uint8_t>(found ? 1 : 0);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace ov::dbengine::server
