-- The storage cells the database uses.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select count(*) from v$cell;
