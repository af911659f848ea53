// list: prints the queue, or only the mails still waiting (--pending).
#include "tools/postrix-queue/QueueTool.h"

#include "data/DataSet.h"
#include "data/MailStatements.h"
#include "data/Schema.h"

#include <iostream>

namespace postrix::queuetool {

int runList(const Targets& t, const Options& o)
{
    TDbConnection cn;
    openSavedData(t, cn, false);
    TDbQuery q("SentEmailQ");
    q.setConnection(&cn);
    q.setFieldDefs(SentEmailFields());
    q.setSql(o.has("--pending") ? PendingMailStatement(t.server)
                                : "select * from " + cn.identifier(kSentEmailTable) + " order by " + cn.identifier("ID"));
    q.open();
    std::cout << "ID\tProcessed\tSendTime\tToAddr\tSubject\tSentFiles\n";
    for (; !q.eof(); q.next()) {
        std::string files = q.fieldByName("SentFiles").asString();
        for (char& c : files)
            if (c == '\r' || c == '\n')
                c = ' ';
        std::cout << q.fieldByName("ID").asString() << '\t' << (q.fieldByName("Processed").asBoolean() ? 1 : 0) << '\t'
                  << q.fieldByName("SendTime").asString() << '\t' << q.fieldByName("ToAddr").asString() << '\t'
                  << q.fieldByName("Subject").asString() << '\t' << files << "\n";
    }
    return 0;
}

} // namespace postrix::queuetool
