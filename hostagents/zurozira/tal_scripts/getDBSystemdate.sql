-- The database's time as Julian seconds: the Julian day number times 86400 plus the second of the day.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select to_char(sysdate, 'J') * 86400 + to_char(sysdate, 'SSSSS') from dual;
