-- Turns a docs/ page into a man page (pandoc --to man): the page's own title
-- gives way to a NAME section from the "summary" metadata, its sections become
-- the man page's sections (Synopsis first, See also last, Options, Exit codes
-- and Files under the names man pages give them), pictures are left out, and
-- a link to another page keeps its words ("quillmoor-status(1)" when it names
-- a program's page).

local function upper(inlines)
  return pandoc.walk_inline(pandoc.Span(inlines), {
    Str = function(s) return pandoc.Str(pandoc.text.upper(s.text)) end,
  }).content
end

local function link(l)
  local stem = l.target:match("^([%w%-]+)%.md$")
  if not stem then
    return nil
  end
  -- A program's name, whichever page tells of it (quillmoor-keygen's is netblock.md).
  if pandoc.utils.stringify(l.content):match("^quillmoor[%w%-]*$") then
    return { pandoc.Strong(l.content), pandoc.Str("(1)") }
  end
  return l.content
end

local function only_images(para)
  for _, inline in ipairs(para.content) do
    if inline.t ~= "Image" and inline.t ~= "Space" and inline.t ~= "SoftBreak" then
      return false
    end
  end
  return true
end

-- Headings of a docs page that stand for the sections a man page reader looks
-- for, by their usual names.
local kSectionNames = {
  ["synopsis"] = "SYNOPSIS",
  ["options"] = "OPTIONS",
  ["switches"] = "OPTIONS",
  ["exit codes"] = "EXIT STATUS",
  ["exit status"] = "EXIT STATUS",
  ["output and exit codes"] = "EXIT STATUS",
  ["files"] = "FILES",
  ["see also"] = "SEE ALSO",
}

function Pandoc(doc)
  local name = pandoc.utils.stringify(doc.meta.title or "")
  local summary = pandoc.utils.stringify(doc.meta.summary or "")
  -- Written raw, so that the NAME line reads "name \- summary" as whatis wants it.
  -- Ragged right: the tables' long words in narrow columns cannot be justified.
  local function roff(text) return (text:gsub("\\", "\\e"):gsub("%-", "\\-")) end
  -- The text before the first section is the description; each section keeps
  -- its place but SYNOPSIS, which comes first, and SEE ALSO, which comes last.
  local intro, sections = {}, {}
  local current = nil
  local seen_title = false
  for _, block in ipairs(doc.blocks) do
    if block.t == "Header" and block.level == 1 and not seen_title then
      seen_title = true
    elseif block.t == "Header" and block.level <= 2 then
      local known = kSectionNames[pandoc.text.lower(pandoc.utils.stringify(block.content))]
      current = {
        name = known,
        blocks = { pandoc.Header(1, known and { pandoc.Str(known) } or upper(block.content)) },
      }
      table.insert(sections, current)
    elseif not (block.t == "Para" and only_images(block)) then
      if block.t == "Header" then
        block = pandoc.Header(block.level - 1, block.content)
      end
      table.insert(current and current.blocks or intro, block)
    end
  end
  local blocks = { pandoc.RawBlock("man", ".ad l\n.SH NAME\n" .. roff(name) .. " \\- " .. roff(summary)) }
  local function add(section)
    for _, block in ipairs(section.blocks) do
      table.insert(blocks, block)
    end
  end
  for _, section in ipairs(sections) do
    if section.name == "SYNOPSIS" then add(section) end
  end
  add({ blocks = { pandoc.Header(1, "DESCRIPTION"), table.unpack(intro) } })
  for _, section in ipairs(sections) do
    if section.name ~= "SYNOPSIS" and section.name ~= "SEE ALSO" then add(section) end
  end
  for _, section in ipairs(sections) do
    if section.name == "SEE ALSO" then add(section) end
  end
  doc.blocks = pandoc.walk_block(pandoc.Div(blocks), { Link = link, Image = function() return {} end }).content
  return doc
end
