-- Turns a docs/ page into a man page (pandoc --to man): the page's own title
-- gives way to a NAME section from the "summary" metadata, its sections become
-- the man page's sections, pictures are left out, and a link to another page
-- keeps its words ("quillmoor-status(1)" when it names a program's page).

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
  if pandoc.utils.stringify(l.content) == stem and stem:match("^quillmoor") then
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

function Pandoc(doc)
  local name = pandoc.utils.stringify(doc.meta.title or "")
  local summary = pandoc.utils.stringify(doc.meta.summary or "")
  -- Written raw, so that the NAME line reads "name \- summary" as whatis wants it.
  -- Ragged right: the tables' long words in narrow columns cannot be justified.
  local function roff(text) return (text:gsub("\\", "\\e"):gsub("%-", "\\-")) end
  local blocks = {
    pandoc.RawBlock("man", ".ad l\n.SH NAME\n" .. roff(name) .. " \\- " .. roff(summary)),
    pandoc.Header(1, "DESCRIPTION"),
  }
  local seen_title = false
  for _, block in ipairs(doc.blocks) do
    if block.t == "Header" and block.level == 1 and not seen_title then
      seen_title = true
    elseif block.t == "Header" then
      local level = math.max(1, block.level - 1)
      table.insert(blocks, pandoc.Header(level, level == 1 and upper(block.content) or block.content))
    elseif not (block.t == "Para" and only_images(block)) then
      table.insert(blocks, block)
    end
  end
  doc.blocks = pandoc.walk_block(pandoc.Div(blocks), { Link = link, Image = function() return {} end }).content
  return doc
end
