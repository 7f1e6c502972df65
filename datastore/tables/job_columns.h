// The content columns that the jobs and jobdetails tables share, read into
// either table's record (their fields carry the same names). Used by the
// two table classes' own files only.
#pragma once

#include "dbengine/components/datasets/dataset_kit.h"

namespace ov::datastore {

template <class Record>
void ReadJobContent(const dbengine::TOVDBBaseDataSet& data, Record& r) {
  auto text = [&data](const char* column) { return data.FieldByName(column).AsString(); };
  auto flag = [&data](const char* column) { return data.FieldByName(column).AsBoolean(); };
  r.Submitter = text("JOB_SUBMITTER");
  r.SubmitterComputer = text("JOB_SUBMITTERCOMPUTERNAME");
  r.DateToSend = data.FieldByName("JOB_DATETOSEND").AsDateTime();
  r.TimeToSend = data.FieldByName("JOB_TIMETOSEND").AsDateTime();
  r.SendTo = text("JOB_SENDTO");
  r.FaxNumber = text("JOB_FAXPHONE");
  r.Pages = data.FieldByName("JOB_PAGESINFAX").AsInteger();
  r.CoverAction = text("JOB_COVERACTION");
  r.CoverMessage = text("JOB_COVERMESSAGE");
  r.CoverTitle = text("JOB_COVERTITLE");
  r.SendImmediately = flag("JOB_SENDIMMEDIATELY");
  r.ReturnFaxNumber = text("JOB_RETURNFAXNUMBER");
  r.CoverOnly = flag("JOB_ISCOVERONLY");
  r.CoverFromCompany = text("JOB_COVERFROMCOMPANY");
  r.CoverToCompany = text("JOB_COVERTOCOMPANY");
  r.OmitHeader = flag("JOB_OMITHEADER");
  r.Memo = text("JOB_MEMO");
  r.Company = text("JOB_COMPANY");
  r.BillCode = text("JOB_BILLCODE");
  r.CustomHeader = text("JOB_CUSTOMHEADER");
  r.SubmitID = text("SUBMIT_ID");
}

}  // namespace ov::datastore
