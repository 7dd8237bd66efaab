// What runs on the collector: one POSIX shell script, its operation and
// arguments given as words that the remote shell takes literally. The
// collector needs sshd and a POSIX shell (the account's login shell reads
// the command line: sh, dash, bash, ksh or zsh), nothing of ours.
#pragma once

#include <string>
#include <vector>

// Text as one word of a POSIX shell, whatever it holds: in single quotes,
// each of its own single quotes as '\''.
std::string ShellQuoted(const std::string &Text);

// The command line that runs the script's Operation with Arguments:
//   prepare ROOT TAG STAMP IDENTITY  makes ROOT/TAG-STAMP (or -2, -3, ...),
//       printing "folder NAME" and "digest sha256" or "digest cksum"; or
//       "saved NAME" when a folder of TAG's holds IDENTITY already
//   receive FOLDER FILE              stdin to FOLDER/FILE.incomplete, synced;
//       prints its digest: "sha256 HEX" or "cksum CRC BYTES"
//   put FOLDER FILE                  stdin to FOLDER/FILE, whole or not at all
//   commit ROOT NAME FILE IDENTITY KEEP TAG  FILE.incomplete renamed to FILE,
//       stdin as crash.json, then the identity; then TAG's oldest saves
//       beyond KEEP (0: none) removed
//   abandon FOLDER FILE...           the files removed, and FOLDER if empty
std::string CollectorCommand(const std::string &Operation,
                             const std::vector<std::string> &Arguments);
