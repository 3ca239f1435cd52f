// The texts the user sees from the configuration control, blanks included.
#pragma once

namespace kvr::texts {

inline constexpr char NoPort[] = "Couldn't find serial port!!";
inline constexpr char NoDevice[] = "Couldn't find device!!";
inline constexpr char FreqNotANumber[] = "Freq input Error!!!!";
inline constexpr char FreqOutOfRange[] = "Freq input Error!!";
inline constexpr char WriteErrorBox[] = "write Error!!";
inline constexpr char ReadErrorBox[] = "read Error!!";
inline constexpr char TitleErr[] = "Err";
inline constexpr char TitleError[] = "Error";

// Status panel 1.
inline constexpr char WriteSucceeded[] = " write succeed!!";
inline constexpr char WriteFailed[] = " write Error!!";
inline constexpr char WriteNoDevice[] = "write Error!!";  // auto-write found no module
inline constexpr char ReadSucceeded[] = " read succeed!!";
inline constexpr char ReadFailed[] = " read Error!!";

// Verify module, which the window's menu runs.
inline constexpr char VerifyMatched[] = " verify: match";
inline constexpr char VerifyMismatched[] = " verify: differs";
inline constexpr char VerifyBoxTitle[] = "Verify module";
inline constexpr char VerifyBoxHeading[] = "The module differs from the parameters shown:";

// Status panel 0.
inline constexpr char PortOpenedSuffix[] = " Opened";
inline constexpr char PortClosed[] = " ";

}  // namespace kvr::texts
