// The page that morvalik-batch makes of an HTML fragment: the page wrapper
// with the document's name as its title, then the fragment with the blank
// after each one-letter Czech preposition or conjunction made a no-break
// space, so that the browser never ends a line with one.
#pragma once

#include <string>
#include <string_view>

// The wrapper with its first "<title>Dokument</title>" naming the document
// instead (HTML-escaped); a wrapper without the placeholder as it is. The
// name is UTF-8: titleOf (pdf_metadata.h) reads one of a DOS code page.
std::string titledWrapper(std::string_view wrapper, std::string_view documentName);

// The text for HTML: & < > " ' escaped, a byte that is not UTF-8 (a name
// from a DOS code page) as U+FFFD and a control byte dropped.
std::string escapedForHtml(std::string_view text);

// The fragment with each run of blanks after a lone k s v z o u a i (or its
// capital) written as no-break spaces (&nbsp;). Only outside tags, and only
// where the letter stands alone: at the start, after a blank, a line end, a
// tag's end or a no-break space.
std::string withCzechTies(std::string_view fragment);
