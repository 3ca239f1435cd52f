// Why a Read or Write the session ran did not succeed, in the words both front ends use: kvrctl
// prints them, the window shows them under its "read Error!!" and "write Error!!" boxes.
#pragma once

#include "control/ModuleSession.h"

#include <QLocale>
#include <QString>

namespace kvr {

// A flooded echo, a frame the port did not take, no open port, the port changed under the
// Write, no echo, a short echo, or each parameter that came back otherwise. Only for a Write
// that was not confirmed.
QString WhyWriteFailed(const TWriteResult& write, const QLocale& locale = QLocale::c());
// A flooded reply, a frame the port did not take, no reply, a short reply, or the field that
// stopped decoding (`rx` the bytes collected). Only for a Read that was not accepted.
QString WhyReadFailed(const TReadResult& read, const std::uint8_t* rx,
                      const QLocale& locale = QLocale::c());

}  // namespace kvr
