/*
 * Supplies the built-in catalogue that the program serves when no catalogue file is named. The
 * data is JSON text inside the program and goes through catalogueFromJson, as a file given by the
 * user does. Its parts refer to one another by value: a book's author and reader match names in
 * "authors" and "readers", its genres match "system" names, and the lists hold book ids written as
 * strings. An entry changed in one place therefore has to be changed in the others. Several
 * fields, such as "volume", "alt", "start" and "image", appear on some entries and are left out on
 * others.
 */
#include "tools/catalogue-server/catalogue.h"

namespace catalogue {
namespace {

// Public-domain titles with invented readers. Chapter links are paths on the server itself, so the
// server (or a test) registers the audio bytes under them. Book 3000000001 lies above 2^31 on purpose.
constexpr const char* kSampleCatalogue = R"json({
  "books": [
    {"id": 1001, "title": "Pride and Prejudice", "author": "Jane Austen", "reader": "Margaret Ellery",
     "cover": "https://covers.example.org/1001.jpg", "stars": 4.5, "genres": ["romance", "fiction"],
     "description": "<p>The Bennet sisters, their mother's <i>schemes</i> &amp; a proud gentleman.</p>",
     "chapters": [
       {"title": "Chapter 1", "link": "/files/1001/01.wav", "duration": "00:07:41", "volume": 3.5},
       {"title": "Chapter 2", "link": "/files/1001/02.wav", "duration": "00:06:12", "volume": 2.8},
       {"title": "Chapter 3", "link": "/files/1001/03.wav", "duration": "00:12:05", "volume": 5.5,
        "reader": "Thomas Wren"}],
     "reviews": [
       {"id": "r-1001-1", "title": "Lovely reading", "reviewer": "bookworm", "date": 1700000000000,
        "stars": 5, "text": "Clear voice, good pace."},
       {"id": "r-1001-2", "title": "Too fast", "reviewer": "evening listener", "date": 1710000000000,
        "stars": 3.5, "text": "I had to slow it down."}]},
    {"id": 1002, "title": "The Time Machine", "author": "H. G. Wells", "reader": "Thomas Wren",
     "cover": "https://covers.example.org/1002.jpg", "stars": 4.0, "genres": ["science_fiction"],
     "description": "A traveller reaches the year 802,701.",
     "chapters": [
       {"title": "Introduction", "link": "/files/1002/01.wav", "duration": "00:00:45", "volume": 0.4},
       {"title": "The Machine", "link": "/files/1002/02.wav", "duration": "01:02:03", "volume": 28.4,
        "alt": "/files/1002/02-low.wav", "start": 1500}]},
    {"id": 1003, "title": "The Adventures of Sherlock Holmes", "author": "Arthur Conan Doyle",
     "reader": "Margaret Ellery", "cover": "https://covers.example.org/1003.jpg", "stars": 4.8,
     "genres": ["mystery", "fiction"], "description": "Twelve cases from Baker Street.",
     "chapters": [
       {"title": "A Scandal in Bohemia", "link": "/files/1003/01.wav", "duration": "00:51:30"},
       {"title": "The Red-Headed League", "link": "/files/1003/02.wav", "duration": "00:49:02"},
       {"title": "A Case of Identity", "link": "/files/1003/03.wav", "duration": "00:36:17"},
       {"title": "The Boscombe Valley Mystery", "link": "/files/1003/04.wav", "duration": "00:54:40"}]},
    {"id": 1004, "title": "Meditations", "author": "Marcus Aurelius", "reader": "Ada Pennick",
     "cover": "https://covers.example.org/1004.jpg", "stars": 4.2, "genres": ["philosophy"],
     "description": "Notes a ruler wrote to himself.",
     "chapters": [
       {"title": "Book One", "link": "/files/1004/01.wav", "duration": "00:18:20"},
       {"title": "Book Two", "link": "/files/1004/02.wav", "duration": "00:14:09"}]},
    {"id": 1005, "title": "The History of the Peloponnesian War", "author": "Thucydides",
     "reader": "Ada Pennick", "cover": "https://covers.example.org/1005.jpg", "stars": 3.9,
     "genres": ["history"], "description": "Athens and Sparta, 431 to 411 BC.",
     "chapters": [
       {"title": "Book I", "link": "/files/1005/01.wav", "duration": "02:10:00"},
       {"title": "Book II", "link": "/files/1005/02.wav", "duration": "01:45:33"}]},
    {"id": 1006, "title": "Leaves of Grass", "author": "Walt Whitman", "reader": "Thomas Wren",
     "cover": "https://covers.example.org/1006.jpg", "stars": 4.1, "genres": ["poetry"],
     "description": "Poems, in the edition of 1855.",
     "chapters": [{"title": "Song of Myself", "link": "/files/1006/01.wav", "duration": "01:20:00"}]},
    {"id": 1007, "title": "Alice's Adventures in Wonderland", "author": "Lewis Carroll",
     "reader": "Margaret Ellery", "cover": "https://covers.example.org/1007.jpg", "stars": 4.7,
     "genres": ["children", "fiction"], "description": "Down the rabbit hole.",
     "chapters": [
       {"title": "Down the Rabbit-Hole", "link": "/files/1007/01.wav", "duration": "00:11:50"},
       {"title": "The Pool of Tears", "link": "/files/1007/02.wav", "duration": "00:10:31"}]},
    {"id": 3000000001, "title": "Persuasion", "author": "Jane Austen", "reader": "Ada Pennick",
     "cover": "https://covers.example.org/3000000001.jpg", "stars": 4.4, "genres": ["romance", "fiction"],
     "description": "Anne Elliot, eight years later.",
     "chapters": [
       {"title": "Chapter 1", "link": "/files/3000000001/01.wav", "duration": "00:25:07"},
       {"title": "Chapter 2", "link": "/files/3000000001/02.wav", "duration": "00:13:44"}]}
  ],
  "genres": [
    {"system": "fiction", "user": "Fiction"}, {"system": "romance", "user": "Romance"},
    {"system": "science_fiction", "user": "Science Fiction"}, {"system": "mystery", "user": "Mystery"},
    {"system": "philosophy", "user": "Philosophy"}, {"system": "history", "user": "History"},
    {"system": "poetry", "user": "Poetry"}, {"system": "children", "user": "Children"}
  ],
  "authors": [
    {"name": "Jane Austen", "image": "https://people.example.org/austen.jpg", "sex": 0},
    {"name": "H. G. Wells", "image": "https://people.example.org/wells.jpg", "sex": 1},
    {"name": "Arthur Conan Doyle", "sex": 1},
    {"name": "Marcus Aurelius", "sex": 1},
    {"name": "Thucydides", "sex": 1},
    {"name": "Walt Whitman", "image": "https://people.example.org/whitman.jpg", "sex": 1},
    {"name": "Lewis Carroll", "sex": 1}
  ],
  "readers": [
    {"name": "Margaret Ellery", "sex": 0},
    {"name": "Thomas Wren", "image": "https://people.example.org/wren.jpg", "sex": 1},
    {"name": "Ada Pennick", "sex": 0}
  ],
  "lists": [
    {"key": "5B1C7E0A-3F2D-4C8B-9A61-0D2E4F6A8B10", "name": "Rainy Sunday &amp; Tea",
     "owner": "Catalogue Team", "ver": 1700000000000, "pub": true, "books": ["1001", "1007", "3000000001"]},
    {"key": "A7D3B2C1-9E8F-4A6B-8C5D-1E2F3A4B5C6D", "name": "Ancient Voices", "owner": "Catalogue Team",
     "ver": 1700000000000, "pub": true, "flags": 0, "books": ["1004", "1005"]}
  ]
})json";

}  // namespace

// Parses the text anew on each call and returns a catalogue of its own, so a caller may change the
// result, as main does when it repoints the pictures. A slip in the JSON is found when this runs,
// not when the program is built: parse throws, and main reports the error and exits with 1.
// Chapter links need the "/files/" prefix to get audio from main, which registers
// "/files/1001/01.wav" under "1001/01.wav". Alternative links count too, so the two chapters of
// book 1002 register three files.
Catalogue sampleCatalogue() { return catalogueFromJson(nlohmann::json::parse(kSampleCatalogue)); }

}  // namespace catalogue
